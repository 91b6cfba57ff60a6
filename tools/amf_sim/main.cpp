// amf_sim: plays one AMF instance towards the relay. It answers every uplink PUT with a chosen
// status (or not at all), records each request, and can answer each uplink with a downlink
// PUT to the relay's API; like a real AMF it can drop the NGAP messages of associations that
// had no NG Setup. Ends with status 0 on SIGTERM or SIGINT.

#include <algorithm>
#include <curl/curl.h>
#include <getopt.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "amf_http_server.h"
#include "downlink_sender.h"
#include "ng_setup_gate.h"
#include "ngap_answers.h"
#include "ngap_messages.h"
#include "ngap_pool_messages.h"
#include "pool_commands.h"
#include "request_record.h"

namespace {

constexpr uint16_t default_relay_api_port = 8090;
// Options without a letter of their own.
constexpr int http2_goaway_option = 1000;
// Values of 1000 and up lie above every character code, so in the switch on getopt_long's result
// they cannot meet an option letter. Each number must stay unique, also among those further down.
constexpr int http2_refuse_streams_option = 1001;
constexpr int http2_reset_limit_option = 1017;

const char* usage_text =
    "Usage: amf_sim --listen ADDRESS[:PORT] [options]\n"
    "  -l, --listen ADDRESS[:PORT]   address and port to serve (port 8282 by default)\n"
    "                                IPv4, or IPv6 as ::1 or [::1]:8282\n"
    "  -s, --status CODE             HTTP status of every answer (200 by default, 200..599)\n"
    "  -S, --silent, --blackhole     accept and read requests but never answer them\n"
    "  -D, --delay MS                answer each request MS milliseconds after it came\n"
    "  -2, --http2                   speak cleartext HTTP/2 (prior knowledge) instead of HTTP/1.1\n"
    "      --http2-goaway            with --http2: answer the first request of each connection\n"
    "                                with GOAWAY last-stream-id 0 and close it; nothing is processed\n"
    "      --http2-refuse-streams    with --http2: RST_STREAM REFUSED_STREAM to every request\n"
    "                                (both record each request with \"refused\":true)\n"
    "      --http2-reset-limit BURST[:PER_SECOND]\n"
    "                                with --http2: end a connection with GOAWAY INTERNAL_ERROR\n"
    "                                once it took BURST RST_STREAM frames, PER_SECOND (0 by\n"
    "                                default) regained each second, as an AMF on libnghttp2\n"
    "                                does (1000:33); without it any number is taken\n"
    "  -r, --record FILE             one JSON line per request received\n"
    "  -d, --downlink-to ADDRESS[:PORT]\n"
    "                                after each uplink, PUT a downlink to the relay's API\n"
    "                                (port 8090 by default)\n"
    "  -x, --downlink-hex HEX        the NGAP message of each downlink, as hex text\n"
    "  -f, --downlink-file FILE      the same, read from a file of hex text\n"
    "                                (without either, the uplink's n2_data is sent back)\n"
    "  -N, --ngap-answers            answer as an AMF of a pool: NGSetupResponse to an\n"
    "                                NGSetupRequest, DownlinkNASTransport with a new\n"
    "                                AMF-UE-NGAP-ID to an InitialUEMessage, nothing else;\n"
    "                                downlinks leave from the --listen address\n"
    "  -u, --ue-id-base N            the first AMF-UE-NGAP-ID it gives out (default 1)\n"
    "  -G, --require-ng-setup        drop every NGAP message on an association (the ASSOC\n"
    "                                of /namf-comm/v1/plugin_n2/ASSOC/STREAM) that has had\n"
    "                                no NGSetupRequest, as a real AMF does: still answered,\n"
    "                                but no downlink, and recorded with \"dropped\":true\n"
    "                                (every other record with \"dropped\":false)\n"
    "      --amf-name NAME           with --ngap-answers: its NGSetupResponse names, serves\n"
    "      --guami R:S:P[:BACKUP]      the GUAMIs given (region, set, pointer, backup AMF name;\n"
    "      --capacity N                repeatable) and a relative capacity (0..255)\n"
    "      --ng-setup-failure        with --ngap-answers: answer NGSetupRequest with NGSetupFailure\n"
    "                                with --ngap-answers and --downlink-to, a POST to\n"
    "                                /amf-sim/command sends to every association seen:\n"
    "                                status | overload-start ACTION|- PERCENT|- | overload-stop |\n"
    "                                config-update [CAPACITY] | reset [RAN-UE-NGAP-ID ...]\n"
    "      --tls-cert FILE           serve over TLS with this certificate (PEM) ...\n"
    "      --tls-key FILE              ... and its private key; HTTP/2 then by ALPN \"h2\"\n"
    "      --tls-client-ca FILE      with --tls-cert: require a client certificate of this CA\n"
    "      --relay-ca FILE           downlinks over https, the relay's API checked against FILE\n"
    "      --relay-cert FILE         with --relay-ca: the client certificate shown to the relay ...\n"
    "      --relay-key FILE            ... and its private key\n"
    "      --downlink-from-self      downlinks leave from the --listen address\n"
    "  -q, --quiet                   no line per request on standard output\n"
    "  -h, --help                    this text\n";

// Filled and checked by parse_command_line. main hands part of it to the server and the answers
// before serving, and the hooks read the rest by reference, so it must outlive the server.
struct sim_options {
  std::string listen_address;
  uint16_t listen_port = amf_sim::default_amf_port;
  int status = 200;
  bool silent = false;
  int delay_ms = 0;
  bool http2 = false;
  amf_sim::http2_refusal refusal = amf_sim::http2_refusal::none;
  std::optional<amf_sim::http2_reset_limit> reset_limit;
  std::string record_file;
  std::string downlink_to;  // "address:port", empty for no downlink
  // A flag of its own, since an empty --downlink-hex is still a fixed text and must not fall back
  // to the uplink's n2_data.
  bool downlink_fixed = false;
  std::string downlink_hex;
  bool ngap_answers = false;
  uint64_t ue_id_base = 1;
  bool require_ng_setup = false;
  bool quiet = false;
  std::optional<amf_sim::ngap_pool_messages::amf_description> pool_self;  // --amf-name, --guami, --capacity
  bool ng_setup_failure = false;
  amf_sim::server_tls_files server_tls;  // --tls-cert, --tls-key, --tls-client-ca
  amf_sim::client_tls_files relay_tls;   // --relay-ca, --relay-cert, --relay-key
  bool downlink_from_self = false;
};

constexpr int amf_name_option = 1002;
constexpr int guami_option = 1003;
constexpr int capacity_option = 1004;
constexpr int ng_setup_failure_option = 1005;
constexpr int tls_cert_option = 1010;
constexpr int tls_key_option = 1011;
constexpr int tls_client_ca_option = 1012;
constexpr int relay_ca_option = 1013;
constexpr int relay_cert_option = 1014;
constexpr int relay_key_option = 1015;
constexpr int downlink_from_self_option = 1016;

// The description of --amf-name, --guami and --capacity, made on the first of them.
amf_sim::ngap_pool_messages::amf_description& pool_self_of(sim_options& options) {
  // Any GUAMI that a new description starts with is removed, so the list holds only those of
  // --guami. parse_command_line puts a default one back if none was given.
  if (!options.pool_self) {
    options.pool_self.emplace();
    options.pool_self->guamis.clear();
  }
  return *options.pool_self;
}

bool parse_port(const std::string& text, uint16_t& port) {
  // Digits only, as strtoul alone would also take blanks and a sign; five digits at most keep the
  // value far from overflow. "99999" gets past this line and fails the range check below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "ADDRESS[:PORT]"; an IPv6 address in brackets ("[::1]:8282", "[::1]"), or bare without a
// port ("::1"). `address` gets it without brackets.
bool split_address(const std::string& text, std::string& address, uint16_t& port) {
  // For "[::1]:8282" close is 4, the address is the three characters from index 1, and the port
  // text starts at index 6. Without a port, the caller's default stays in place.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    address = text.substr(1, close - 1);
    if (address.empty()) return false;
    if (close + 1 == text.size()) return true;
    return text[close + 1] == ':' && parse_port(text.substr(close + 2), port);
  }
  // More than one colon means a bare IPv6 address, so the whole of "::1:8282" is taken as the
  // address and port keeps its default.
  if (std::count(text.begin(), text.end(), ':') > 1) {
    address = text;
    return true;
  }
  // With no colon, npos makes substr take the whole text. ":80" fails for its empty address, and
  // "host:" fails in parse_port, which refuses an empty port.
  std::size_t colon = text.find(':');
  address = text.substr(0, colon);
  if (address.empty()) return false;
  return colon == std::string::npos || parse_port(text.substr(colon + 1), port);
}

// An address as a URL names it: IPv6 in brackets.
std::string url_host(const std::string& address) {
  // split_address has already cut off the port, so a colon here means IPv6. Without brackets, a
  // port added later would run into the address.
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int fail_usage(const std::string& message) {
  std::cerr << "amf_sim: " << message << "\n" << usage_text;
  return 1;
}

// 0 when the command line is usable, else the exit status to end with.
int parse_command_line(int argc, char** argv, sim_options& options) {
  // The null flag pointers make getopt_long return the last field, so a long option reaches the
  // same case as its letter; --silent and --blackhole share 'S'. The all-zero entry ends the table
  // and must stay last.
  static const option long_options[] = {
      {"listen", required_argument, nullptr, 'l'},        {"status", required_argument, nullptr, 's'},
      {"silent", no_argument, nullptr, 'S'},              {"record", required_argument, nullptr, 'r'},
      {"blackhole", no_argument, nullptr, 'S'},           {"delay", required_argument, nullptr, 'D'},
      {"http2", no_argument, nullptr, '2'},
      {"http2-goaway", no_argument, nullptr, http2_goaway_option},
      {"http2-refuse-streams", no_argument, nullptr, http2_refuse_streams_option},
      {"http2-reset-limit", required_argument, nullptr, http2_reset_limit_option},
      {"amf-name", required_argument, nullptr, amf_name_option},
      {"guami", required_argument, nullptr, guami_option},
      {"capacity", required_argument, nullptr, capacity_option},
      {"ng-setup-failure", no_argument, nullptr, ng_setup_failure_option},
      {"tls-cert", required_argument, nullptr, tls_cert_option},
      {"tls-key", required_argument, nullptr, tls_key_option},
      {"tls-client-ca", required_argument, nullptr, tls_client_ca_option},
      {"relay-ca", required_argument, nullptr, relay_ca_option},
      {"relay-cert", required_argument, nullptr, relay_cert_option},
      {"relay-key", required_argument, nullptr, relay_key_option},
      {"downlink-from-self", no_argument, nullptr, downlink_from_self_option},
      {"downlink-to", required_argument, nullptr, 'd'},   {"downlink-hex", required_argument, nullptr, 'x'},
      {"downlink-file", required_argument, nullptr, 'f'}, {"quiet", no_argument, nullptr, 'q'},
      {"ngap-answers", no_argument, nullptr, 'N'},        {"ue-id-base", required_argument, nullptr, 'u'},
      {"require-ng-setup", no_argument, nullptr, 'G'},
      {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0}};
  int choice;
  while ((choice = getopt_long(argc, argv, "l:s:SD:2r:d:x:f:Nu:Gqh", long_options, nullptr)) != -1) {
    // optarg is null for options without an argument, and a std::string must not be built from a
    // null pointer.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (choice) {
      case 'l':
        if (!split_address(value, options.listen_address, options.listen_port)) return fail_usage("bad --listen " + value);
        break;
      case 's': {
        char* end = nullptr;
        long code = std::strtol(value.c_str(), &end, 10);
        // end stops at the first character strtol could not use, so "200x" is refused. A number
        // too big for long is clamped and then fails the range.
        if (value.empty() || *end != '\0' || code < 200 || code > 599) return fail_usage("bad --status " + value);
        options.status = static_cast<int>(code);
        break;
      }
      case 'S': options.silent = true; break;
      case 'D': {
        char* end = nullptr;
        long ms = std::strtol(value.c_str(), &end, 10);
        // The test for empty text matters here: "--delay=" would otherwise parse as 0, which is in
        // range. The upper bound is ten minutes.
        if (value.empty() || *end != '\0' || ms < 0 || ms > 600000) return fail_usage("bad --delay " + value);
        options.delay_ms = static_cast<int>(ms);
        break;
      }
      case '2': options.http2 = true; break;
      case http2_goaway_option:
      case http2_refuse_streams_option: {
        const auto refusal =
            choice == http2_goaway_option ? amf_sim::http2_refusal::go_away : amf_sim::http2_refusal::refuse_streams;
        if (options.refusal != amf_sim::http2_refusal::none && options.refusal != refusal) {
          return fail_usage("--http2-goaway and --http2-refuse-streams exclude each other");
        }
        options.refusal = refusal;
        break;
      }
      case http2_reset_limit_option: {
        char* end = nullptr;
        const unsigned long long burst = std::strtoull(value.c_str(), &end, 10);
        unsigned long long per_second = 0;
        // strtoull would accept a sign and turn "-1" into a huge number, so the first character
        // must be a digit. A burst of 0 is refused.
        bool good = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) && burst > 0;
        if (good && *end == ':') {
          // For "1000:33" the first parse stopped at the colon; this one reads 33 and leaves end
          // at the closing null. "1000:" fails, since no digit follows the colon.
          const char* rate = end + 1;
          per_second = std::strtoull(rate, &end, 10);
          good = std::isdigit(static_cast<unsigned char>(*rate));
        }
        if (!good || *end != '\0') return fail_usage("bad --http2-reset-limit " + value);
        options.reset_limit = amf_sim::http2_reset_limit{burst, per_second};
        break;
      }
      case 'r': options.record_file = value; break;
      case 'd': {
        std::string address;
        // The default is set first, because split_address leaves port alone when the text names
        // none: "::1" ends up stored as "[::1]:8090".
        uint16_t port = default_relay_api_port;
        if (!split_address(value, address, port)) return fail_usage("bad --downlink-to " + value);
        options.downlink_to = url_host(address) + ":" + std::to_string(port);
        break;
      }
      case 'x':
        options.downlink_fixed = true;
        options.downlink_hex = trimmed(value);
        break;
      case 'f': {
        // The file is read once, while the options are parsed, so later changes to it do not reach
        // the downlinks. It fills the same two fields as -x, and the last one given wins.
        std::ifstream in(value);
        if (!in) return fail_usage("cannot read --downlink-file " + value);
        std::ostringstream text;
        text << in.rdbuf();
        options.downlink_fixed = true;
        options.downlink_hex = trimmed(text.str());
        break;
      }
      case 'N': options.ngap_answers = true; break;
      case 'u': {
        char* end = nullptr;
        unsigned long long base = std::strtoull(value.c_str(), &end, 10);
        // The bound 2^40 - 1 is the largest AMF-UE-NGAP-ID that NGAP allows. "-1" wraps to 2^64 -
        // 1 in strtoull and fails the same test.
        if (value.empty() || *end != '\0' || base > (1ULL << 40) - 1) return fail_usage("bad --ue-id-base " + value);
        options.ue_id_base = base;
        break;
      }
      case 'G': options.require_ng_setup = true; break;
      case amf_name_option:
        if (value.empty() || value.size() > 150) return fail_usage("bad --amf-name " + value);
        pool_self_of(options).name = value;
        break;
      case guami_option: {
        amf_sim::ngap_pool_messages::served_guami guami;
        if (!amf_sim::parse_guami(value, guami)) return fail_usage("bad --guami " + value);
        pool_self_of(options).guamis.push_back(guami);
        break;
      }
      case capacity_option: {
        char* end = nullptr;
        long capacity = std::strtol(value.c_str(), &end, 10);
        // 0 is a valid capacity, so empty text has to be caught by itself. The range also makes
        // the cast to uint8_t lossless.
        if (value.empty() || *end != '\0' || capacity < 0 || capacity > 255) return fail_usage("bad --capacity " + value);
        pool_self_of(options).capacity = static_cast<uint8_t>(capacity);
        break;
      }
      case ng_setup_failure_option: options.ng_setup_failure = true; break;
      case tls_cert_option: options.server_tls.certificate = value; break;
      case tls_key_option: options.server_tls.private_key = value; break;
      case tls_client_ca_option: options.server_tls.client_ca = value; break;
      case relay_ca_option: options.relay_tls.ca = value; break;
      case relay_cert_option: options.relay_tls.certificate = value; break;
      case relay_key_option: options.relay_tls.private_key = value; break;
      case downlink_from_self_option: options.downlink_from_self = true; break;
      case 'q': options.quiet = true; break;
      // Exits here, because a return of 0 would tell main that the command line is usable and
      // start the simulator.
      case 'h': std::cout << usage_text; std::exit(0);
      // getopt_long also ends up here, with '?', when a required argument is missing; it has then
      // printed a message of its own.
      default: return fail_usage("unknown option");
    }
  }
  // The checks from here on wait until the whole command line is read, so the order of the options
  // does not matter.
  if (optind < argc) return fail_usage(std::string("unexpected argument ") + argv[optind]);
  if (options.listen_address.empty()) return fail_usage("--listen is required");
  if (options.server_tls.certificate.empty() != options.server_tls.private_key.empty()) {
    return fail_usage("--tls-cert and --tls-key go together");
  }
  if (!options.server_tls.client_ca.empty() && options.server_tls.certificate.empty()) {
    return fail_usage("--tls-client-ca needs --tls-cert");
  }
  if ((!options.relay_tls.certificate.empty() || !options.relay_tls.private_key.empty()) && options.relay_tls.ca.empty()) {
    return fail_usage("--relay-cert and --relay-key need --relay-ca");
  }
  // Its answers go out as downlinks: without an address to send them to, nothing would happen.
  if (options.ngap_answers && options.downlink_to.empty()) return fail_usage("--ngap-answers needs --downlink-to");
  // A description made by --amf-name or --capacity alone gets one default GUAMI here, so the list
  // is not empty when main hands it to the answers. The limit of 256 is NGAP's own.
  if (options.pool_self && options.pool_self->guamis.empty()) options.pool_self->guamis.push_back({});
  if (options.pool_self && options.pool_self->guamis.size() > 256) return fail_usage("more than 256 --guami");
  if (options.refusal != amf_sim::http2_refusal::none && !options.http2) {
    return fail_usage("--http2-goaway and --http2-refuse-streams need --http2");
  }
  if (options.reset_limit && !options.http2) return fail_usage("--http2-reset-limit needs --http2");
  return 0;
}

// The hex text to send back for `request`: the fixed one, the NGAP answer, or the uplink's
// own n2_data. Empty with --ngap-answers for a message that has no answer.
// The n2_data of an uplink's JSON body, or "".
std::string n2_hex_of(const amf_sim::http_request& request) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, for which
  // is_object is false. The string test likewise comes before the conversion, which would throw
  // for a number or null.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("n2_data") && body["n2_data"].is_string()) return body["n2_data"];
  return "";
}

// A fixed text wins even with --ngap-answers; answer_to is then not called and no AMF-UE-NGAP-ID
// is used up. With neither option, the uplink's hex goes back unchanged.
std::string downlink_hex_for(const sim_options& options, amf_sim::ngap_answers& answers,
                             const amf_sim::http_request& request) {
  if (options.downlink_fixed) return options.downlink_hex;
  const std::string uplink_hex = n2_hex_of(request);
  return options.ngap_answers ? answers.answer_to(uplink_hex) : uplink_hex;
}

// With --require-ng-setup: whether the AMF drops `request`, an uplink on an association that
// has had no NGSetupRequest. Requests to other paths carry no NGAP and are never dropped.
bool drops(amf_sim::ng_setup_gate& gate, const amf_sim::http_request& request) {
  std::string assoc_id, stream;
  if (request.method != "PUT" || !amf_sim::uplink_path_ids(request.target, assoc_id, stream)) return false;
  // takes() also opens the association when the message is an NGSetupRequest, so this must run in
  // the order the requests arrive, before a later uplink on the same association is judged.
  return !gate.takes(assoc_id, n2_hex_of(request));
}

// A command of the pool's AMF: its message to every association seen, from its own address.
void run_command(sim_options& options, const std::string& line, const std::set<std::string>& associations) {
  // Without pool options on the command line, a default description is made on the first command
  // and kept in options for the next ones.
  if (!options.pool_self) options.pool_self.emplace();
  std::string error;
  const auto message = amf_sim::command_message(trimmed(line), *options.pool_self, error);
  if (!message) {
    std::cerr << "amf_sim: " << error << std::endl;
    return;
  }
  if (options.downlink_to.empty()) {
    std::cerr << "amf_sim: a command needs --downlink-to" << std::endl;
    return;
  }
  const std::string hex_text = amf_sim::ngap_messages::to_hex(*message);
  // Sends one PUT after another, in the sorted order of the set, each with the same message on
  // stream "0". With no association seen yet, the loop does nothing.
  for (const std::string& assoc_id : associations) {
    amf_sim::downlink_result result =
        amf_sim::send_downlink(options.downlink_to, assoc_id, "0", hex_text, options.listen_address, options.relay_tls);
    if (!options.quiet) {
      std::cout << "command " << trimmed(line) << " downlink PUT "
                << amf_sim::downlink_url(options.downlink_to, assoc_id, "0", options.relay_tls.enabled()) << " -> " << result.status << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sim_options options;
  if (int status = parse_command_line(argc, argv, options); status != 0) return status;

  // The signals are taken by sigwait below, so every thread must leave them blocked.
  sigset_t ending_signals;
  sigemptyset(&ending_signals);
  sigaddset(&ending_signals, SIGTERM);
  sigaddset(&ending_signals, SIGINT);
  // Threads inherit the mask of the thread that makes them, so this has to come before anything
  // that may start one, such as server.start(). Otherwise a signal could reach a thread that does
  // not block it and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
  // Writing to a connection that the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);

  std::ofstream record;
  if (!options.record_file.empty()) {
    // An earlier file of that name is emptied. Opening it before serving makes a bad path end the
    // program at once, not at the first request.
    record.open(options.record_file, std::ios::out | std::ios::trunc);
    if (!record) {
      std::cerr << "amf_sim: cannot write --record " << options.record_file << "\n";
      return 1;
    }
  }

  // The hooks capture this and the next three objects by reference; as they are declared before
  // server, they are destroyed after it.
  amf_sim::ngap_answers answers(options.ue_id_base);
  // answers keeps its own copy of the description and must have it before the first uplink
  // arrives.
  if (options.pool_self) answers.describe_as(*options.pool_self);
  if (options.ng_setup_failure) answers.fail_ng_setup();
  std::set<std::string> associations_seen;  // by the uplinks' paths; the server's thread only
  amf_sim::ng_setup_gate gate;
  // Dropped requests whose answer is still to be written; both hooks run on the server's thread.
  std::unordered_set<uint64_t> dropped_unanswered;
  amf_sim::amf_http_server server(options.listen_address, options.listen_port);
  server.set_status(options.status);
  server.set_silent(options.silent);
  server.set_delay_ms(options.delay_ms);
  server.set_http2(options.http2);
  server.set_http2_refusal(options.refusal);
  server.set_http2_reset_limit(options.reset_limit);
  if (!options.server_tls.certificate.empty()) {
    std::string error;
    auto context = amf_sim::make_server_tls(options.server_tls, options.http2, &error);
    if (!context) {
      std::cerr << "amf_sim: cannot serve TLS: " << error << "\n";
      return 1;
    }
    server.set_tls(context);
  }
  // Two hooks share the work: the first judges and records a request, the second sends what
  // follows from it. dropped_unanswered carries the verdict from one to the other, keyed by
  // request.sequence.
  server.set_hooks(
      [&](const amf_sim::http_request& request) {
        // Stays empty without --require-ng-setup and is true or false with it, so "not checked"
        // and "not dropped" can be told apart.
        std::optional<bool> dropped;
        if (options.require_ng_setup) {
          dropped = drops(gate, request);
          // With --silent no answer is written, so the second hook would not take the entry out
          // again and the set would grow with each dropped request.
          if (*dropped && !options.silent) dropped_unanswered.insert(request.sequence);
        }
        // Placed after the gate, which ignores a POST, and before the record, so this hook neither
        // records nor prints a command.
        if (request.target == amf_sim::command_path) return;  // a command, not an AMF's traffic
        if (record.is_open()) record << amf_sim::request_record(request, dropped) << std::endl;
        if (!options.quiet) {
          std::cout << request.method << " " << request.target << " body=" << request.body
                    << (dropped.value_or(false) ? " dropped" : "") << (request.refused ? " refused" : "")
                    << std::endl;
        }
      },
      [&](const amf_sim::http_request& request) {
        // erase returns how many entries it removed, so it tests and tidies up in one step. A
        // dropped uplink adds no association and causes no downlink.
        if (dropped_unanswered.erase(request.sequence) > 0) return;  // the AMF never saw it
        // Tested before the --downlink-to check below, so that run_command can report a missing
        // address itself.
        if (request.method == "POST" && request.target == amf_sim::command_path) {
          run_command(options, request.body, associations_seen);
          return;
        }
        std::string assoc_id, stream;
        if (options.downlink_to.empty() || request.method != "PUT" ||
            !amf_sim::uplink_path_ids(request.target, assoc_id, stream)) {
          return;
        }
        // Remembered before the answer is worked out, so that an uplink without an answer still
        // makes its association a target for commands. Nothing takes an association out again.
        associations_seen.insert(assoc_id);
        const std::string hex_text = downlink_hex_for(options, answers, request);
        // Without --ngap-answers an empty text does not stop here: an uplink with no n2_data still
        // causes a PUT, with empty hex text.
        if (options.ngap_answers && hex_text.empty()) return;
        // An AMF of a pool sends its downlinks from its own address, which the relay checks.
        const bool from_self = options.ngap_answers || options.downlink_from_self;
        // The downlink goes back on the association and stream named in the uplink's own path.
        amf_sim::downlink_result result = amf_sim::send_downlink(options.downlink_to, assoc_id, stream, hex_text,
                                                                 from_self ? options.listen_address : "", options.relay_tls);
        if (options.quiet) return;
        std::cout << "downlink PUT " << amf_sim::downlink_url(options.downlink_to, assoc_id, stream, options.relay_tls.enabled()) << " -> "
                  << result.status;
        if (!result.error.empty()) std::cout << " (" << result.error << ")";
        std::cout << " body=" << result.body << std::endl;
      });
  if (server.start() != 0) {
    std::cerr << "amf_sim: " << server.error() << "\n";
    return 1;
  }
  // Comes only after start() has succeeded and is flushed by std::endl, so a script can wait for
  // this line before it sends requests.
  std::cout << "listening " << server.address() << ":" << server.port() << std::endl;

  int received_signal = 0;
  // The main thread sleeps here while the server's thread does the work. A signal that came
  // earlier, during the setup, is still pending and is taken at once.
  sigwait(&ending_signals, &received_signal);
  // Stops the server while record, answers and the other objects its hooks refer to still exist.
  server.stop();
  return 0;
}
