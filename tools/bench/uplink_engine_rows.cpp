// uplink_engine_rows: the uplink engines natively, without SCTP, against libcurl loops that do
// the same PUTs and nothing else. The engines are fed through the entry the SCTP server calls
// for each message (handle_receive), with every line they write, to an AMF simulator.
//
//   uplink_engine_rows SENDER ADDRESS PORT MESSAGES IN_FLIGHT [LOG_LEVEL]
//
// SENDER: pipelined-1.1, pipelined-2, synchronous (one in flight), keep-alive-loop-1.1,
// keep-alive-loop-2, new-connection-loop (one in flight), pipelined-1.1cN: pipelined-1.1 with
// N connections per AMF (CONNECTIONS_PER_AMF; otherwise one per message in flight), or
// pipelined-1.1xN: N engine threads
// (ENGINE_THREADS), each message on an association of its own of IN_FLIGHT, so that they
// share the associations out. ADDRESS may be a comma-separated AMF list, taken in rotation. At most IN_FLIGHT messages are
// between hand-over and outcome at once, each on a stream of its own. LOG_LEVEL is the relay's
// least level ("info" by default); the log and the standard output lines go nowhere but are
// written. Prints "per_second=<messages per second> ok=<answers 200>"; exits 0 when all were.

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "process_frame/logger.h"
#include "relay/amf_picker.h"
#include "relay/amf_registry.h"
#include "relay/pipelined_uplink.h"
#include "relay/plugin_app.h"
#include "relay/relay_counters.h"
#include "relay/sharded_uplink.h"
#include "relay/timestamp_file.h"
#include "relay/uplink_exchange.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Room for the next message: the engine holds fewer than the window's size. Woken by each
// outcome, and it looks again every millisecond, since a message dropped tells no outcome.
class window {
 public:
  explicit window(long size) : size(size) {}
  template <typename Held>
  void enter(Held held) {
    std::unique_lock<std::mutex> lock(mutex);
    while (held() >= size) changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  template <typename Held>
  bool wait_empty(Held held, std::chrono::seconds bound) {
    const auto until = clock_type::now() + bound;
    std::unique_lock<std::mutex> lock(mutex);
    while (held() > 0) {
      if (clock_type::now() > until) return false;
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }
  void told(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    answered += ok ? 1 : 0;
    changed.notify_all();
  }
  long ok() {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
  }

 private:
  const long size;
  std::mutex mutex;
  std::condition_variable changed;
  long answered = 0;
};

// The NGAP message of the benchmark: an NG Setup Request's size, any bytes.
std::vector<uint8_t> message_bytes() { return std::vector<uint8_t>(60, 0x2a); }

// `connections`: CONNECTIONS_PER_AMF (0: one per message in flight).
double run_pipelined(bool http2, uint16_t port, long messages, long in_flight, long connections, long& ok,
                     const amf_application::uplink_links& links) {
  window open(in_flight);
  amf_application::pipelined_settings settings;
  settings.http2 = http2;
  settings.amf_port = port;
  settings.connections_per_amf = static_cast<uint32_t>(std::min<long>(connections > 0 ? connections : in_flight, 1024));
  settings.streams_per_amf = static_cast<uint32_t>(std::min<long>(in_flight, 1000));
  amf_application::rotation_picker picker(nullptr, amf_application::registry);
  amf_application::pipelined_uplink engine(settings, links, picker, {},
                                           [&](const std::string&, amf_application::exchange_outcome outcome) {
                                             if (outcome != amf_application::exchange_outcome::answered) {
                                               std::fprintf(stderr, "not answered: %s\n", amf_application::outcome_name(outcome));
                                             }
                                             open.told(outcome == amf_application::exchange_outcome::answered);
                                           });
  if (engine.start() != 0) return 0;
  const std::vector<uint8_t> bytes = message_bytes();
  bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
  const auto start = clock_type::now();
  for (long i = 0; i < messages; ++i) {
    open.enter([&] { return engine.held(); });
    engine.handle_receive(message, 1, static_cast<uint16_t>(i % in_flight), 64, 64);
  }
  if (!open.wait_empty([&] { return engine.held(); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "uplink_engine_rows: no outcome for %lld messages within 60 s (%lld sent)\n",
                 static_cast<long long>(engine.held()), static_cast<long long>(engine.in_flight()));
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  bdestroy(message);
  ok = open.ok();
  return static_cast<double>(messages) / spent.count();
}

// N engines behind the sharded uplink; message i goes to association i % IN_FLIGHT + 1.
double run_sharded(std::size_t engines, uint16_t port, long messages, long in_flight, long& ok,
                   const amf_application::uplink_links& links) {
  window open(in_flight);
  amf_application::pipelined_settings settings;
  settings.amf_port = port;
  settings.connections_per_amf = static_cast<uint32_t>(std::min<long>(in_flight, 1024));
  std::vector<std::unique_ptr<amf_application::rotation_picker>> pickers;
  std::vector<std::unique_ptr<amf_application::pipelined_uplink>> parts;
  for (std::size_t i = 0; i < engines; ++i) {
    pickers.push_back(std::make_unique<amf_application::rotation_picker>(nullptr, amf_application::registry));
    parts.push_back(std::make_unique<amf_application::pipelined_uplink>(
        settings, links, *pickers.back(), amf_application::association_reads{},
        [&](const std::string&, amf_application::exchange_outcome outcome) {
          if (outcome != amf_application::exchange_outcome::answered) {
            std::fprintf(stderr, "not answered: %s\n", amf_application::outcome_name(outcome));
          }
          open.told(outcome == amf_application::exchange_outcome::answered);
        }));
  }
  amf_application::sharded_uplink uplink(std::move(parts));
  if (uplink.start() != 0) return 0;
  const std::vector<uint8_t> bytes = message_bytes();
  bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
  const auto start = clock_type::now();
  for (long i = 0; i < messages; ++i) {
    open.enter([&] { return uplink.held(); });
    uplink.handle_receive(message, static_cast<uint32_t>(i % in_flight + 1), 0, 64, 64);
  }
  if (!open.wait_empty([&] { return uplink.held(); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "uplink_engine_rows: no outcome for %lld messages within 60 s (%lld sent)\n",
                 static_cast<long long>(uplink.held()), static_cast<long long>(uplink.in_flight()));
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  bdestroy(message);
  ok = open.ok();
  return static_cast<double>(messages) / spent.count();
}

double run_synchronous(uint16_t port, long messages, long& ok, const amf_application::uplink_links& links) {
  amf_application::plugin_app app(port);
  app.connect(links);
  app.set_outcome_listener([&](const std::string&, amf_application::exchange_outcome outcome) {
    ok += outcome == amf_application::exchange_outcome::answered ? 1 : 0;
  });
  const std::vector<uint8_t> bytes = message_bytes();
  bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
  const auto start = clock_type::now();
  for (long i = 0; i < messages; ++i) app.handle_receive(message, 1, 0, 64, 64);
  const std::chrono::duration<double> spent = clock_type::now() - start;
  bdestroy(message);
  return static_cast<double>(messages) / spent.count();
}

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

// The relay's request, option for option, on `curl`.
void set_put(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers, bool http2) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   static_cast<long>(http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1));
  if (http2) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
}

// A loop of PUTs with nothing around it: one new connection per PUT, or IN_FLIGHT kept handles
// on one multi handle (HTTP/2: one connection, IN_FLIGHT streams).
double run_loop(bool keep_alive, bool http2, const std::string& address, uint16_t port, long messages, long in_flight,
                long& ok) {
  const std::string body = "{\"n2_data\":\"" + std::string(120, 'a') + "\"}";
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  auto url_of = [&](long i) {
    return "http://" + address + ":" + std::to_string(port) + "/namf-comm/v1/plugin_n2/1/" + std::to_string(i % in_flight);
  };
  const auto start = clock_type::now();
  if (!keep_alive) {
    for (long i = 0; i < messages; ++i) {
      CURL* curl = curl_easy_init();
      set_put(curl, url_of(i), body, headers, http2);
      long status = 0;
      if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      ok += status == 200 ? 1 : 0;
      curl_easy_cleanup(curl);
    }
  } else {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, http2 ? 1L : in_flight);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, http2 ? 1L : in_flight);
    long sent = 0, done = 0;
    // HTTP/2: this libcurl fails at once, sending nothing, a transfer with prior knowledge that
    // it puts on a connection already open, so one transfer opens it and the others, asking
    // for HTTP/2 plainly, join it once it carried a request. When the connection fails, one
    // failed transfer opens a new one and the others wait (the window shrinks) until it has
    // carried a request, as at the start.
    CURL* opener = nullptr;
    auto start_one = [&](CURL* curl, bool opens) {
      set_put(curl, url_of(sent++), body, headers, http2);
      if (http2 && !opens) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
      if (http2 && opens) opener = curl;
      curl_multi_add_handle(multi, curl);
    };
    const long first = http2 ? 1 : std::min(in_flight, messages);
    for (long i = 0; i < first; ++i) start_one(curl_easy_init(), true);
    long handles = first;
    while (done < messages) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* curl = m->easy_handle;
        long status = 0;
        if (m->data.result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ok += status == 200 ? 1 : 0;
        if (status != 200) std::fprintf(stderr, "not answered: %s, status %ld\n", curl_easy_strerror(m->data.result), status);
        ++done;
        curl_multi_remove_handle(multi, curl);
        if (curl == opener) opener = nullptr;
        const bool waits = http2 && status != 200 && opener != nullptr;
        if (sent < messages && !waits) {
          start_one(curl, status != 200);
        } else {
          curl_easy_cleanup(curl);
          if (waits) --handles;
        }
        for (; status == 200 && handles < in_flight && sent < messages; ++handles) start_one(curl_easy_init(), false);
      }
      if (done < messages) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_cleanup(multi);
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  curl_slist_free_all(headers);
  return static_cast<double>(messages) / spent.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: uplink_engine_rows SENDER ADDRESS PORT MESSAGES IN_FLIGHT [LOG_LEVEL]\n");
    return 1;
  }
  const std::string sender = argv[1], address = argv[2];
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  const long messages = std::atol(argv[4]);
  long in_flight = std::atol(argv[5]);
  if (port == 0 || messages <= 0 || in_flight <= 0 || in_flight > 1000) {
    std::fprintf(stderr, "uplink_engine_rows: PORT, MESSAGES and IN_FLIGHT (1 to 1000) must be positive numbers\n");
    return 1;
  }
  Logger::init("bench", false, false);
  if (!Logger::set_least_level(argc == 7 ? argv[6] : "info")) {
    std::fprintf(stderr, "uplink_engine_rows: unknown log level\n");
    return 1;
  }
  // The lines on standard output are written as the relay writes them, to nowhere.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  amf_application::init_curl_once();
  std::vector<std::string> amfs;
  for (std::size_t from = 0; from <= address.size();) {
    const std::size_t comma = std::min(address.find(',', from), address.size());
    amfs.push_back(address.substr(from, comma - from));
    from = comma + 1;
  }
  amf_application::registry.replace_amf_ip_list(amfs);
  std::ofstream stamps("/dev/null");
  amf_application::timestamp_file timestamps(stamps);
  relay_counters counts;
  amf_application::uplink_links links;
  links.registry = &amf_application::registry;
  links.timestamps = &timestamps;
  links.counts = &counts;
  links.http2 = sender == "pipelined-2";

  long ok = 0;
  double per_second = 0;
  if (sender == "pipelined-1.1" || sender == "pipelined-2") {
    per_second = run_pipelined(links.http2, port, messages, in_flight, 0, ok, links);
  } else if (sender.rfind("pipelined-1.1c", 0) == 0) {
    const long connections = std::atol(sender.c_str() + std::strlen("pipelined-1.1c"));
    if (connections < 1 || connections > 1024) {
      std::fprintf(stderr, "uplink_engine_rows: pipelined-1.1cN takes 1 to 1024 connections\n");
      return 1;
    }
    per_second = run_pipelined(false, port, messages, in_flight, connections, ok, links);
  } else if (sender.rfind("pipelined-1.1x", 0) == 0) {
    const long engines = std::atol(sender.c_str() + std::strlen("pipelined-1.1x"));
    if (engines < 1 || engines > 16) {
      std::fprintf(stderr, "uplink_engine_rows: pipelined-1.1xN takes 1 to 16 engines\n");
      return 1;
    }
    per_second = run_sharded(static_cast<std::size_t>(engines), port, messages, in_flight, ok, links);
  } else if (sender == "synchronous") {
    per_second = run_synchronous(port, messages, ok, links);
  } else if (sender == "keep-alive-loop-1.1" || sender == "keep-alive-loop-2") {
    per_second = run_loop(true, sender == "keep-alive-loop-2", address, port, messages, in_flight, ok);
  } else if (sender == "new-connection-loop") {
    per_second = run_loop(false, false, address, port, messages, 1, ok);
  } else {
    std::fprintf(stderr, "uplink_engine_rows: unknown sender %s\n", sender.c_str());
    return 1;
  }
  std::fprintf(stderr, "per_second=%.0f ok=%ld\n", per_second, ok);
  return ok == messages ? 0 : 1;
}
