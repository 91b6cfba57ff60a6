// routing_cost: the cost per message of the UE routing beside the rotation, on this machine's
// CPU alone (no network): the rotation's pick, the NGAP outer-layer read, and the routing's
// plan of a bound UE (list copy, read and binding look-up) and of a new UE (choice and binding),
// and the memory of one UE binding. Prints rows of the benchmark table: nanoseconds per message,
// rotation pick, ratio.
//   routing_cost [MESSAGES] [BOUND_UES]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "process_frame/logger.h"
#include "ngap_pool_messages.h"
#include "relay/amf_registry.h"
#include "relay/ngap_reader.h"
#include "relay/ue_routing.h"

namespace {

namespace build = amf_sim::ngap_messages;
using clock_type = std::chrono::steady_clock;

volatile std::size_t sink = 0;  // keeps the measured work from being optimised away

template <typename Work>
double ns_per_message(long messages, Work work) {
  const auto start = clock_type::now();
  for (long i = 0; i < messages; ++i) work(i);
  const std::chrono::duration<double, std::nano> spent = clock_type::now() - start;
  return spent.count() / static_cast<double>(messages);
}

// The process's resident memory, from /proc/self/status.
std::size_t resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

void row(const std::string& measure, double cost, double rotation) {
  std::printf("%-68s | %10.1f | %10.1f | %6.2f\n", measure.c_str(), cost, rotation, cost / rotation);
}

}  // namespace

int main(int argc, char** argv) {
  // The AMF table logs what it learns; nowhere, here.
  Logger::init("bench", false, false);
  const long messages = argc > 1 ? std::atol(argv[1]) : 2000000;
  const uint32_t bound_ues = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 100000;
  const std::vector<std::string> list = {"10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14"};
  amf_application::registry.replace_amf_ip_list(list);
  constexpr uint32_t associations = 4;

  // UE u is on association u % 4 with RAN-UE-NGAP-ID u. The uplinks measured are those of
  // 1024 UEs spread over all the bound ones, as a gNB sends them after its InitialUEMessage.
  std::vector<build::bytes> uplinks;
  std::vector<uint32_t> uplink_assocs;
  for (uint32_t k = 0; k < 1024; ++k) {
    const uint32_t ue = static_cast<uint32_t>(uint64_t{k} * bound_ues / 1024);
    uplinks.push_back(build::uplink_nas_transport(1000 + ue, ue));
    uplink_assocs.push_back(ue % associations);
  }
  std::vector<build::bytes> initials;
  for (uint32_t k = 0; k < 1024; ++k) initials.push_back(build::initial_ue_message(bound_ues + k));

  std::string address;
  const double rotation = ns_per_message(messages, [&](long i) {
    amf_application::registry.pick_amf_address(i, address);
    sink += address.size();
  });
  const double reader = ns_per_message(messages, [&](long i) {
    const build::bytes& m = uplinks[static_cast<std::size_t>(i) & 1023];
    sink += ngap::read_outline(m.data(), m.size())->procedure_code;
  });

  const std::size_t start_rss_kib = resident_kib();
  amf_application::ue_routing_settings settings;
  settings.bindings_limit = bound_ues * 2 + 1024 * associations * 2;
  relay_counters counts;
  amf_application::ue_routing routing(settings, counts, [](const amf_application::replay_request&) {});
  auto inputs = [](std::vector<std::string> addresses) {
    amf_application::plan_inputs in;
    in.list = std::move(addresses);
    return in;
  };
  for (uint32_t ue = 0; ue < bound_ues; ++ue) {
    const build::bytes initial = build::initial_ue_message(ue);
    routing.plan(ue % associations, 1, initial.data(), initial.size(), inputs(list));
  }
  const std::size_t bound_rss_kib = resident_kib();
  const double bound = ns_per_message(messages, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const std::size_t k = static_cast<std::size_t>(i) & 1023;
    sink += routing.plan(uplink_assocs[k], 1, uplinks[k].data(), uplinks[k].size(), inputs(copy)).targets.size();
  });
  const double fresh = ns_per_message(messages / 4, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const build::bytes& m = initials[static_cast<std::size_t>(i) & 1023];
    sink += routing.plan(static_cast<uint32_t>(i) % associations, 1, m.data(), m.size(), inputs(copy)).targets.size();
  });

  // The same new UEs in a pool whose four AMFs told of themselves (two sets, a capacity each):
  // with a 5G-S-TMSI of one of them, and without, weighted by the capacities.
  namespace pool = amf_sim::ngap_pool_messages;
  amf_application::ue_routing described(settings, counts, [](const amf_application::replay_request&) {});
  for (std::size_t k = 0; k < list.size(); ++k) {
    pool::amf_description amf;
    amf.name = "amf-" + std::to_string(k);
    amf.guamis = {{{0x00f110, 1, static_cast<uint16_t>(k / 2), static_cast<uint8_t>(k % 2)}, "amf-" + std::to_string(k ^ 1)}};
    amf.capacity = static_cast<uint8_t>(50 + 50 * k);
    const build::bytes response = pool::ng_setup_response(amf);
    for (uint32_t assoc = 0; assoc < associations; ++assoc) {
      described.downlink(assoc, response.data(), response.size(), list[k], list);
    }
  }
  std::vector<build::bytes> tmsi_initials;
  for (uint32_t k = 0; k < 1024; ++k) {
    tmsi_initials.push_back(pool::initial_ue_message(bound_ues + k, pool::s_tmsi{static_cast<uint16_t>(k % 2), 1, k}, {}));
  }
  const double by_tmsi = ns_per_message(messages / 4, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const build::bytes& m = tmsi_initials[static_cast<std::size_t>(i) & 1023];
    sink += described.plan(static_cast<uint32_t>(i) % associations, 1, m.data(), m.size(), inputs(copy)).targets.size();
  });
  const double by_capacity = ns_per_message(messages / 4, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const build::bytes& m = initials[static_cast<std::size_t>(i) & 1023];
    sink += described.plan(static_cast<uint32_t>(i) % associations, 1, m.data(), m.size(), inputs(copy)).targets.size();
  });

  row("ns/msg: NGAP outer-layer read (UplinkNASTransport) vs rotation pick", reader, rotation);
  row("ns/msg: ue-sticky, bound UE (list copy, read, look-up in " + std::to_string(bound_ues) + ") vs rotation",
      bound, rotation);
  row("ns/msg: ue-sticky, new UE (list copy, read, choice, binding) vs rotation", fresh, rotation);
  row("ns/msg: ue-sticky, new UE with 5G-S-TMSI, AMF table vs new UE without", by_tmsi, fresh);
  row("ns/msg: ue-sticky, new UE by AMF capacities, AMF table vs without", by_capacity, fresh);
  std::printf("%-68s | %10.0f | %10s | %6s\n",
              ("bytes per UE binding (RSS with " + std::to_string(bound_ues) + " bound UEs)").c_str(),
              static_cast<double>(bound_rss_kib - start_rss_kib) * 1024.0 / bound_ues, "", "");
  return 0;
}
