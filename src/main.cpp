// The composition root, the only file that knows every layer: it builds the relay's objects,
// wires them together and owns the start order (command line, logging, configuration, N2
// transport, service API) and the exit: the main thread waits for one of the four handled
// signals.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "n2_transport/sctp_server.h"
#include "process_frame/descriptor_limit.h"
#include "process_frame/exit_control.h"
#include "process_frame/logger.h"
#include "process_frame/options.h"
#include "process_frame/plugin_config.h"
#include "process_frame/signal_handlers.h"
#include "process_frame/startup_report.h"
#include "relay/amf_ejection.h"
#include "relay/amf_registry.h"
#include "relay/load_report.h"
#include "relay/timestamp_file.h"
#include "relay/pipelined_uplink.h"
#include "relay/sharded_uplink.h"
#include "relay/plugin_app.h"
#include "service_api/metrics_server.h"
#include "relay/replay_sender.h"
#include "relay/held_answer_timer.h"
#include "relay/ue_routing.h"
#include "relay/ue_routing_picker.h"
#include "relay/uplink_socket_reserve.h"
#include "relay/uplink_tls.h"
#include "service_api/api_guard.h"
#include "service_api/api_tls_context.h"
#include "utils/tls_credentials.h"
#include "utils/dynamic_memory_check.h"
#include "utils/ip_address.h"
#include "service_api/plugin_server.h"
#include "service_api/cluster_peers.h"
#include "service_api/cluster_state.h"
#include "service_api/control_forwarding.h"
#include "service_api/forwarding_pool.h"

namespace {

// The time stamp file of both uplink engines, over the process's stream.
amf_application::timestamp_file timestamps(timestamp_plugin);

// PLUGIN.UPLINK.TLS, once main has read its credentials; none: cleartext.
const amf_application::uplink_tls* uplink_tls_in_force = nullptr;

// What both uplink engines work with.
amf_application::uplink_links uplink_links_of(amf_application::ue_routing* routing, relay_counters& counts) {
  amf_application::uplink_links links;
  links.counts = &counts;
  links.registry = &amf_application::registry;
  links.timestamps = &timestamps;
  links.routing = routing;
  links.slots = amf_application::load_report_settings_of(plugin_cfg);
  links.http2 = plugin_cfg.uplink.http == config::uplink_http::http2;
  links.tls = uplink_tls_in_force;
  return links;
}

// The ejection of failing AMFs, from PLUGIN.UPLINK (AMF_DOWN_SECONDS = 0: none).
amf_application::ejection_settings ejection_settings_of(const config::uplink_cfg_s& uplink) {
  amf_application::ejection_settings settings;
  settings.failures_to_eject = uplink.eject_after_failures;
  settings.base_time = std::chrono::seconds(uplink.amf_down_seconds);
  settings.max_time = std::chrono::seconds(uplink.eject_max_seconds);
  return settings;
}

// The metrics listener's time-outs: the service API's (PLUGIN.API).
service_api::api_limits metrics_limits(const config::api_cfg_s& api) {
  service_api::api_limits limits;
  limits.idle_timeout = std::chrono::seconds(api.idle_timeout_seconds);
  limits.header_timeout = std::chrono::seconds(api.header_timeout_seconds);
  return limits;
}

// The opt-in metrics and health listener; none without PLUGIN.METRICS. Ends the start with
// status 1 when its address cannot be served, as for the other two listeners.
// `uplink` is the pipelined engine, none for the synchronous one (which holds no message).
void start_metrics_listener(const metric_sets& sets, amf_application::amf_ejection& ejection,
                            amf_application::sharded_uplink* uplink, amf_application::ue_routing* routing) {
  if (!plugin_cfg.metrics.enabled) return;
  metrics_probes probes;
  probes.n2_listening = [] { return sctp_s_38412 != nullptr && sctp_s_38412->is_receiving(); };
  probes.api_listening = [] {
    return tcp_port_accepts(plugin_cfg.sbi.ipv4_address, static_cast<uint16_t>(plugin_cfg.sbi.port & 0xffff), 1000);
  };
  probes.amf_list_size = [] { return static_cast<int64_t>(amf_application::registry.amf_ip_list_copy().size()); };
  probes.associations_up = [] {
    int64_t up = 0;
    for (const auto& record : sctp_s_38412->association_records()) up += record->sock_fd >= 0 ? 1 : 0;
    return up;
  };
  probes.every_amf_ejected = [&ejection] {
    return ejection.all_ejected(amf_application::registry.amf_ip_list_copy());
  };
  probes.amf_states = [&ejection] { return ejection.states(amf_application::registry.amf_ip_list_copy()); };
  if (routing != nullptr) probes.pool_states = [routing] { return routing->amf_figures(); };
  if (uplink != nullptr) {
    probes.uplink_held = [uplink] { return uplink->held(); };
    probes.oldest_held_seconds = [uplink] { return uplink->oldest_held_seconds(); };
  }
  // Lives as long as the process, like the other servers.
  static metrics_server* server = nullptr;
  try {
    server = new metrics_server(
        Pistache::Address(listen_host(plugin_cfg.metrics.ipv4_address), Pistache::Port(static_cast<uint16_t>(plugin_cfg.metrics.port))),
        sets, probes, plugin_cfg.uplink.stall_seconds, metrics_limits(plugin_cfg.api), plugin_cfg.api.max_connections);
    server->start();
  } catch (const std::exception& e) {
    startup_error("Cannot serve metrics on %s:%u: %s", plugin_cfg.metrics.ipv4_address.c_str(), plugin_cfg.metrics.port,
                  e.what());
    exit_control::flush_and_exit(1);
  }
  Logger::plugin_app().info("Metrics and health on %s:%u", plugin_cfg.metrics.ipv4_address.c_str(),
                            plugin_cfg.metrics.port);
}

// What every exchange's outcome teaches the ejection (and the routing, of an AMF that is back).
// With the pipelined engine or the UE routing only: the specified rotation ejects no AMF.
amf_application::outcome_listener ejection_listener(amf_application::amf_ejection& ejection,
                                                    amf_application::ue_routing* routing) {
  const config::uplink_cfg_s& uplink = plugin_cfg.uplink;
  if (uplink.mode != config::uplink_mode::pipelined && uplink.routing != config::uplink_routing::ue_sticky) return {};
  return [&ejection, routing](const std::string& amf, amf_application::exchange_outcome outcome) {
    if (outcome == amf_application::exchange_outcome::answered) {
      if (ejection.answered(amf) && routing != nullptr) routing->amf_back(amf);
    } else if (amf_application::is_transport_failure(outcome)) {
      ejection.transport_failure(amf, amf_application::registry.amf_ip_list_copy());
    }
  };
}

// With ROUTING = "ue-sticky", the routing of an AMF pool, with the sender of its replays and
// copies; none otherwise. Both live as long as the process.
amf_application::ue_routing* start_ue_routing(amf_application::amf_ejection& ejection, relay_counters& counts) {
  const config::uplink_cfg_s& uplink = plugin_cfg.uplink;
  if (uplink.routing != config::uplink_routing::ue_sticky) return nullptr;
  amf_application::ue_routing_settings settings;
  settings.non_ue_to_all = uplink.non_ue == config::uplink_non_ue::all;
  settings.bindings_limit = uplink.bindings_limit;
  settings.ng_setup_wait = std::chrono::milliseconds(uplink.ng_setup_wait_ms);
  settings.failure_wait = std::chrono::milliseconds(uplink.fan_out_failure_wait_ms);
  // The routing hands its replays and copies to the sender, which tells it of each outcome.
  static amf_application::replay_sender* replays = nullptr;
  auto* routing = new amf_application::ue_routing(
      settings, counts, [](const amf_application::replay_request& replay) { replays->send(replay); }, &ejection);
  amf_application::replay_sender_settings sender;
  sender.amf_port = static_cast<uint16_t>(plugin_cfg.amf.port);
  sender.http2 = uplink.http == config::uplink_http::http2;
  sender.tls = uplink_tls_in_force;
  replays = new amf_application::replay_sender(
      sender, counts,
      [routing](const amf_application::replay_request& replay, const amf_application::exchange_result& result) {
        routing->replay_done(replay, result.status > 0);
      },
      ejection_listener(ejection, routing));
  if (replays->start() != 0) exit_control::flush_and_exit(1);
  plugin_app_inst.set_outcome_listener(ejection_listener(ejection, routing));
  return routing;
}

// The fan-out's held setup failures go to their gNB when due, from a thread of their own that
// lives as long as the process.
void start_held_answer_timer(amf_application::ue_routing& routing, sctp::sctp_server* server) {
  auto* timer = new amf_application::held_answer_timer([&routing] { return routing.next_held_answer(); },
                                                       [&routing](auto now) { routing.release_held_answers(now); });
  routing.set_held_answer_hooks(
      [server](const amf_application::held_answer& answer) {
        tagbstring* message = blk2bstr(answer.bytes.data(), static_cast<int>(answer.bytes.size()));
        server->sctp_send_msg(answer.assoc, answer.stream, &message);  // logs its own failures
        if (message != nullptr) bdestroy_wrapper(&message);
      },
      [timer] { timer->poke(); });
  timer->start();
}

// The pipelined uplink of the configuration, started: ENGINE_THREADS engines, each with its
// own picker, sharing the ejection and the routing. It lives as long as the process, like the
// SCTP server that hands it every message. Ends the process when it cannot start.
amf_application::sharded_uplink* start_pipelined_uplink(sctp::sctp_server* server,
                                                        amf_application::amf_ejection& ejection,
                                                        amf_application::ue_routing* routing,
                                                        relay_counters& counts) {
  amf_application::pipelined_settings settings;
  settings.http2 = plugin_cfg.uplink.http == config::uplink_http::http2;
  settings.amf_port = static_cast<uint16_t>(plugin_cfg.amf.port);
  settings.connections_per_amf = plugin_cfg.uplink.connections_per_amf;
  settings.streams_per_amf = plugin_cfg.uplink.streams_per_amf;
  settings.queue_limit = plugin_cfg.uplink.queue_limit;
  settings.unproven_limit = plugin_cfg.uplink.eject_after_failures;
  // Back-pressure: a full association's socket is not read until its messages drain.
  amf_application::association_reads reads;
  reads.pause = [server](uint32_t assoc_id) { server->pause_reads(assoc_id); };
  reads.resume = [server](uint32_t assoc_id) { server->resume_reads(assoc_id); };
  const amf_application::uplink_links links = uplink_links_of(routing, counts);
  std::vector<std::unique_ptr<amf_application::pipelined_uplink>> engines;
  for (uint32_t i = 0; i < plugin_cfg.uplink.engine_threads; ++i) {
    auto* picker = new amf_application::rotation_picker(&ejection, amf_application::registry);
    amf_application::amf_picker* chooser = picker;
    if (routing != nullptr) {
      chooser = new amf_application::ue_routing_picker(*routing, *picker,
                                                       [links] { return amf_application::current_slot_weights(links); });
    }
    engines.push_back(std::make_unique<amf_application::pipelined_uplink>(settings, links, *chooser, reads,
                                                                          ejection_listener(ejection, routing)));
  }
  auto* uplink = new amf_application::sharded_uplink(std::move(engines));
  if (routing != nullptr) routing->set_ng_setup_listener([uplink] { uplink->wake(); });
  if (uplink->start() != 0) exit_control::flush_and_exit(1);
  exit_control::at_exit_flush([uplink] {
    uplink->log_held_at_exit();
    Logger::flush_all();
  });
  return uplink;
}

// The credentials of a TLS group, read and checked, as a reloader that lives as long as the
// process; ends the start with status 1 when they cannot be used.
tls_reloader* read_credentials(const char* group, const tls_files& files, std::chrono::milliseconds reload_interval) {
  tls_material material;
  const std::string failed = load_tls_material(files, material);
  if (!failed.empty()) {
    startup_error("Cannot use the credentials of %s: %s", group, failed.c_str());
    exit_control::flush_and_exit(1);
  }
  if (!files.private_key.empty() && readable_by_others(files.private_key)) {
    startup_warning("The private key %s of %s can be read by its group or by others: chmod 600 it", files.private_key.c_str(),
                    group);
  }
  return new tls_reloader(files, std::move(material), reload_interval);
}

// PLUGIN.UPLINK.TLS: the credentials the uplink senders hand libcurl.
void start_uplink_tls() {
  const config::uplink_tls_cfg_s& tls = plugin_cfg.security.uplink_tls;
  if (!tls.enabled) return;
  tls_files files;
  files.certificate = tls.certificate;
  files.private_key = tls.private_key;
  files.ca = tls.ca;
  uplink_tls_in_force = new amf_application::uplink_tls(
      *read_credentials("PLUGIN.UPLINK.TLS", files, amf_application::uplink_tls_reload_interval));
}

// PLUGIN.API.ALLOWED_SOURCES and PLUGIN.API.TLS: what the API's listener checks; lives as long
// as the process.
service_api::api_guard* api_guard_of(api_counters& counts, refusal_log& lines) {
  auto* guard = new service_api::api_guard(counts, lines);
  const config::security_cfg_s& security = plugin_cfg.security;
  if (security.api_sources.given) guard->allowed = source_allow_list::parse(security.api_sources.entries);
  if (!security.api_tls.enabled) return guard;
  tls_files files;
  files.certificate = security.api_tls.certificate;
  files.private_key = security.api_tls.private_key;
  files.ca = security.api_tls.client_ca;
  tls_reloader* credentials = read_credentials("PLUGIN.API.TLS", files, service_api::api_tls_reload_interval);
  std::string error;
  std::shared_ptr<SSL_CTX> context = make_server_context(*credentials->current(tls_reloader::clock::now()), &error);
  if (!context) {
    startup_error("Cannot use the credentials of PLUGIN.API.TLS: %s", error.c_str());
    exit_control::flush_and_exit(1);
  }
  guard->tls = new service_api::api_tls_context(*credentials, std::move(context));
  return guard;
}

// The N2 listener's addresses (checked when the configuration was loaded) and SCTP settings.
sctp::listen_settings n2_listen_settings_of(const config::plugin_config& cfg) {
  sctp::listen_settings settings;
  for (const std::string& text : cfg.n2.addresses) settings.addresses.push_back(*IpAddress::parse(text));
  settings.port = static_cast<uint16_t>(cfg.ngap.port & 0xffff);
  settings.tuning = cfg.n2.sctp;
  return settings;
}

// The N2 address as logged: IPV4_ADDRESS as written, or the ADDRESSES list.
std::string n2_address_text_of(const config::plugin_config& cfg) {
  if (!cfg.n2.from_address_list) return cfg.ngap.ipv4_address;
  std::string text;
  for (const std::string& address : cfg.n2.addresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

}  // namespace

// What PLUGIN.CLUSTER adds, living as long as the process; all none without it.
struct cluster_parts {
  cluster_counters* counts = nullptr;
  cluster_peers* peers = nullptr;
  control_forwarding* control = nullptr;
  forwarding_pool* forwarders = nullptr;
};

// With PLUGIN.CLUSTER: the association ids tagged with this instance, the peers and the
// forwarding of control changes to them, and the control state taken from a peer before N2
// is served (the configured AMF list, if any, stays when none answers).
cluster_parts start_cluster_parts(sctp::sctp_server& server) {
  cluster_parts parts;
  if (!plugin_cfg.cluster.present) return parts;
  server.set_numbering(new sctp::association_numbering(static_cast<uint8_t>(plugin_cfg.cluster.instance)));
  parts.counts = new cluster_counters;
  parts.peers = new cluster_peers(plugin_cfg.cluster, *parts.counts);
  parts.control = new control_forwarding(*parts.peers);
  // Downlinks waiting for a peer: as many at once as a peer's answer time-out allows to
  // finish quickly, and a bounded wait behind them.
  parts.forwarders = new forwarding_pool(8, 1024);
  if (!parts.peers->instances().empty() && !fetch_control_state(*parts.peers, amf_application::registry)) {
    Logger::plugin_app().warn("No peer instance gave its control state: starting with %s",
                              plugin_cfg.amf.addresses.empty() ? "no AMF list" : "the configured AMF list");
  }
  return parts;
}

int main(int argc, char** argv) {
  exit_control::at_exit_flush([] { timestamps.flush(); });
  if (!Options::parse(argc, argv)) {
    std::printf("Options::parse() failed\n");
    // Standard output may go nowhere (a service manager keeps standard error).
    startup_stderr("%s", Options::refusal().c_str());
    return 1;
  }

  try {
    Logger::init("plugin", Options::getlogStdout(), Options::getlogRotFilelog());
  } catch (const std::exception& e) {
    // Without its log file the relay would run blind: stop before anything starts.
    std::fprintf(stderr, "Cannot set up logging: %s\n", e.what());
    return 1;
  }
  Logger::plugin_app().startup("Options parsed!");
  descriptor_limit::raise_to_hard_limit();

  int loaded = plugin_cfg.load(Options::getlibconfigConfig());
  // A missing group is a failed start like any other: a service manager must not take it for
  // a clean stop.
  if (loaded != config::load_ok) exit_control::flush_and_exit(1);
  timestamps.reopen(plugin_cfg.timestamp_file);
  amf_application::registry.set_current_amf(plugin_cfg.nrf.ipv4_address, plugin_cfg.nrf.port);
  plugin_cfg.display();
  // After the summary, which shows the level: from here on lines below it are not even formatted.
  if (!plugin_cfg.log_level.empty()) Logger::set_least_level(plugin_cfg.log_level);
  plugin_app_inst = amf_application::plugin_app(static_cast<uint16_t>(plugin_cfg.amf.port));

  // A send on an association the gNB has ended must fail with EPIPE, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  // Each layer's counter set; main's frame outlives every thread that counts into them.
  n2_counters n2_counts;
  relay_counters relay_counts;
  api_counters api_counts;

  // The refusals of the API's checks, logged once a minute per source at most.
  refusal_log api_refusal_lines;
  start_uplink_tls();
  service_api::api_guard* api_guard = api_guard_of(api_counts, api_refusal_lines);

  // Lives as long as the process: every uplink thread and the metrics listener use it.
  auto* ejection = new amf_application::amf_ejection(ejection_settings_of(plugin_cfg.uplink));

  // Before the servers take descriptors: the uplink's own, for when they have run out.
  amf_application::fill_uplink_socket_reserve();
  amf_application::ue_routing* routing = start_ue_routing(*ejection, relay_counts);
  // The configured AMF list, as if an AMF had POSTed it before the first uplink.
  if (!plugin_cfg.amf.addresses.empty()) {
    const std::vector<std::string> before = amf_application::registry.replace_amf_ip_list(plugin_cfg.amf.addresses);
    if (routing != nullptr) routing->list_replaced(before, plugin_cfg.amf.addresses);
    Logger::plugin_app().info("AMF list at start: %zu address(es) from PLUGIN.AMF.ADDRESSES",
                              plugin_cfg.amf.addresses.size());
  }

  sctp_s_38412 = new sctp::sctp_server(n2_listen_settings_of(plugin_cfg), n2_counts);
  const std::string n2_addresses = n2_address_text_of(plugin_cfg);
  Logger::sctp().info("Set N2 AMF IPv4 Addr, port: %s, %d", n2_addresses.c_str(), static_cast<int>(plugin_cfg.ngap.port));
  if (!sctp_s_38412->is_listening()) {
    // A relay without its N2 side serves no gNB: stop before the API takes AMF traffic.
    Logger::sctp().error("Cannot serve N2 on %s:%u, stopping", n2_addresses.c_str(), plugin_cfg.ngap.port & 0xffff);
    startup_stderr("cannot serve N2 (SCTP) on %s:%u: %s", n2_addresses.c_str(), plugin_cfg.ngap.port & 0xffff,
                   sctp_s_38412->setup_failure().c_str());
    exit_control::flush_and_exit(1);
  }
  if (plugin_cfg.security.n2_sources.given) {
    // Lives as long as the process, like the server that calls it.
    sctp_s_38412->set_source_check(new sctp::association_source_check(
        *source_allow_list::parse(plugin_cfg.security.n2_sources.entries), n2_counts));
  }
  const cluster_parts cluster = start_cluster_parts(*sctp_s_38412);
  if (routing != nullptr) {
    sctp_s_38412->set_association_end_handler([routing](uint32_t assoc_id) { routing->association_ended(assoc_id); });
    start_held_answer_timer(*routing, sctp_s_38412);
  }
  plugin_app_inst.connect(uplink_links_of(routing, relay_counts));
  amf_application::sharded_uplink* uplink = nullptr;
  if (plugin_cfg.uplink.mode == config::uplink_mode::pipelined) {
    uplink = start_pipelined_uplink(sctp_s_38412, *ejection, routing, relay_counts);
    sctp_s_38412->start_receive(sctp_s_38412, [uplink](tagbstring* message, uint32_t assoc_id, uint16_t stream,
                                                        uint16_t in_streams, uint16_t out_streams) {
      uplink->handle_receive(message, assoc_id, stream, in_streams, out_streams);
    });
  } else {
    sctp_s_38412->start_receive(sctp_s_38412, [](tagbstring* message, uint32_t assoc_id, uint16_t stream,
                                                  uint16_t in_streams, uint16_t out_streams) {
      plugin_app_inst.handle_receive(message, assoc_id, stream, in_streams, out_streams);
    });
  }

  if (exit_control::prepare() != 0) exit_control::flush_and_exit(1);
  try {
    Pistache::Address address(listen_host(plugin_cfg.sbi.ipv4_address),
                              Pistache::Port(static_cast<uint16_t>(plugin_cfg.sbi.port & 0xffff)));
    plugin_api_objects api_objects(amf_application::registry, api_counts, relay_counts);
    api_objects.downlink = sctp_s_38412;
    api_objects.routing = routing;
    api_objects.load_reports = amf_application::load_report_settings_of(plugin_cfg);
    api_objects.limits = plugin_cfg.api;
    api_objects.downlink_from_amfs = plugin_cfg.security.downlink_from_amfs;
    api_objects.refusal_lines = &api_refusal_lines;
    api_objects.guard = api_guard;
    api_objects.cluster = cluster.peers;
    api_objects.control = cluster.control;
    api_objects.forwarders = cluster.forwarders;
    PLUGINApiServer api_server(address, api_objects);
    setUpUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP});
    api_server.init(2);
    // The serving thread works on its own copy, which shares the endpoint with api_server.
    std::thread([api_server]() mutable {
      if (!api_server.start()) exit_control::flush_and_exit(1);
    }).detach();
    start_metrics_listener(metric_sets{n2_counts, relay_counts, api_counts, cluster.counts}, *ejection, uplink, routing);
    exit_control::wait_for_signal_then_exit();
  } catch (const std::exception& e) {
    Logger::plugin_app().error("Cannot start the service API on %s:%u: %s", plugin_cfg.sbi.ipv4_address.c_str(),
                               plugin_cfg.sbi.port & 0xffff, e.what());
    startup_stderr("cannot serve the API (HTTP) on %s:%u: %s", plugin_cfg.sbi.ipv4_address.c_str(),
                   plugin_cfg.sbi.port & 0xffff, e.what());
    exit_control::flush_and_exit(1);
  }
}
