// The composition root, the only file that knows every layer: it builds the relay's objects,
// wires them together and owns the start order (command line, logging, configuration, N2
// transport, service API) and the exit: the main thread waits for one of the four handled
// signals.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "n2_transport/sctp_server.h"
#include "process_frame/descriptor_limit.h"
#include "process_frame/exit_control.h"
#include "process_frame/logger.h"
#include "process_frame/options.h"
#include "process_frame/plugin_config.h"
#include "process_frame/startup_report.h"
#include "relay/amf_registry.h"
#include "relay/pipelined_uplink.h"
#include "relay/plugin_app.h"
#include "service_api/metrics_server.h"
#include "relay/replay_sender.h"
#include "relay/ue_routing.h"
#include "relay/ue_routing_picker.h"
#include "relay/uplink_socket_reserve.h"
#include "service_api/plugin_server.h"

namespace {

// The opt-in metrics and health listener; none without PLUGIN.METRICS. Ends the start with
// status 1 when its address cannot be served, as for the other two listeners.
void start_metrics_listener() {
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
  // Lives as long as the process, like the other servers.
  static metrics_server* server = nullptr;
  try {
    server = new metrics_server(
        Pistache::Address(plugin_cfg.metrics.ipv4_address, Pistache::Port(static_cast<uint16_t>(plugin_cfg.metrics.port))),
        probes);
    server->start();
  } catch (const std::exception& e) {
    startup_error("Cannot serve metrics on %s:%u: %s", plugin_cfg.metrics.ipv4_address.c_str(), plugin_cfg.metrics.port,
                  e.what());
    exit_control::flush_and_exit(1);
  }
  Logger::plugin_app().info("Metrics and health on %s:%u", plugin_cfg.metrics.ipv4_address.c_str(),
                            plugin_cfg.metrics.port);
}

amf_application::replay_sender* replays = nullptr;  // with the UE routing only

// With ROUTING = "ue-sticky", the routing of an AMF pool, with a sender of its replays. Both
// live as long as the process.
void start_ue_routing() {
  const config::uplink_cfg_s& uplink = plugin_cfg.uplink;
  if (uplink.routing != config::uplink_routing::ue_sticky) return;
  amf_application::ue_routing_settings settings;
  settings.non_ue_to_all = uplink.non_ue == config::uplink_non_ue::all;
  settings.bindings_limit = uplink.bindings_limit;
  settings.down_period = std::chrono::seconds(uplink.amf_down_seconds);
  auto* routing = new amf_application::ue_routing(
      settings, [](const amf_application::replay_request& replay) { replays->send(replay); });
  amf_application::replay_sender_settings sender;
  sender.http2 = uplink.http == config::uplink_http::http2;
  replays = new amf_application::replay_sender(
      sender, [routing](const amf_application::replay_request& replay, const amf_application::exchange_result& result) {
        routing->replay_done(replay, result.status > 0);
      });
  if (replays->start() != 0) exit_control::flush_and_exit(1);
  amf_application::uplink_routing = routing;
}

// The pipelined uplink of the configuration, started; it lives as long as the process, like
// the SCTP server that hands it every message. Ends the process when it cannot start.
amf_application::pipelined_uplink* start_pipelined_uplink(sctp::sctp_server* server) {
  static amf_application::rotation_picker picker(plugin_cfg.uplink.amf_down_seconds);
  amf_application::pipelined_settings settings;
  settings.http2 = plugin_cfg.uplink.http == config::uplink_http::http2;
  settings.connections_per_amf = plugin_cfg.uplink.connections_per_amf;
  settings.streams_per_amf = plugin_cfg.uplink.streams_per_amf;
  settings.queue_limit = plugin_cfg.uplink.queue_limit;
  // Back-pressure: a full association's socket is not read until its messages drain.
  amf_application::association_reads reads;
  reads.pause = [server](uint32_t assoc_id) { server->pause_reads(assoc_id); };
  reads.resume = [server](uint32_t assoc_id) { server->resume_reads(assoc_id); };
  amf_application::amf_picker* chooser = &picker;
  if (amf_application::uplink_routing != nullptr) {
    chooser = new amf_application::ue_routing_picker(
        *amf_application::uplink_routing, picker,
        [](const amf_application::replay_request& copy) { replays->send(copy); });
  }
  auto* uplink = new amf_application::pipelined_uplink(settings, *chooser, reads);
  if (uplink->start() != 0) exit_control::flush_and_exit(1);
  exit_control::at_exit_flush([uplink] {
    uplink->log_held_at_exit();
    Logger::flush_all();
  });
  return uplink;
}

}  // namespace

int main(int argc, char** argv) {
  exit_control::at_exit_flush(flush_timestamp_file);
  if (!Options::parse(argc, argv)) {
    std::printf("Options::parse() failed\n");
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
  reopen_timestamp_file(plugin_cfg.timestamp_file);
  amf_application::registry.set_current_amf(plugin_cfg.nrf.ipv4_address, plugin_cfg.nrf.port);
  plugin_cfg.display();

  // A send on an association the gNB has ended must fail with EPIPE, not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  // Before the servers take descriptors: the uplink's own, for when they have run out.
  amf_application::fill_uplink_socket_reserve();
  start_ue_routing();

  sctp_s_38412 = new sctp::sctp_server(plugin_cfg.ngap.ipv4_address.c_str(),
                                       static_cast<uint16_t>(plugin_cfg.ngap.port & 0xffff));
  Logger::sctp().info("Set N2 AMF IPv4 Addr, port: %s, %d", plugin_cfg.ngap.ipv4_address.c_str(),
                      static_cast<int>(plugin_cfg.ngap.port));
  if (!sctp_s_38412->is_listening()) {
    // A relay without its N2 side serves no gNB: stop before the API takes AMF traffic.
    Logger::sctp().error("Cannot serve N2 on %s:%u, stopping", plugin_cfg.ngap.ipv4_address.c_str(),
                         plugin_cfg.ngap.port & 0xffff);
    startup_stderr("cannot serve N2 (SCTP) on %s:%u: %s", plugin_cfg.ngap.ipv4_address.c_str(),
                   plugin_cfg.ngap.port & 0xffff, sctp_s_38412->setup_failure().c_str());
    exit_control::flush_and_exit(1);
  }
  if (amf_application::uplink_routing != nullptr) {
    sctp_s_38412->set_association_end_handler(
        [](uint32_t assoc_id) { amf_application::uplink_routing->association_ended(assoc_id); });
  }
  if (plugin_cfg.uplink.mode == config::uplink_mode::pipelined) {
    amf_application::pipelined_uplink* uplink = start_pipelined_uplink(sctp_s_38412);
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
    Pistache::Address address(plugin_cfg.sbi.ipv4_address,
                              Pistache::Port(static_cast<uint16_t>(plugin_cfg.sbi.port & 0xffff)));
    PLUGINApiServer api_server(address);
    api_server.init(2);
    // The serving thread works on its own copy, which shares the endpoint with api_server.
    std::thread([api_server]() mutable {
      if (!api_server.start()) exit_control::flush_and_exit(1);
    }).detach();
    start_metrics_listener();
    exit_control::wait_for_signal_then_exit();
  } catch (const std::exception& e) {
    Logger::plugin_app().error("Cannot start the service API on %s:%u: %s", plugin_cfg.sbi.ipv4_address.c_str(),
                               plugin_cfg.sbi.port & 0xffff, e.what());
    startup_stderr("cannot serve the API (HTTP) on %s:%u: %s", plugin_cfg.sbi.ipv4_address.c_str(),
                   plugin_cfg.sbi.port & 0xffff, e.what());
    exit_control::flush_and_exit(1);
  }
}
