// routing_cost: the cost per message of the UE routing beside the rotation, on this machine's
// CPU alone (no network): the rotation's pick, the NGAP outer-layer read, and the routing's
// plan of a bound UE (list copy, read and binding look-up) and of a new UE (choice and binding).
// Prints rows of the benchmark table: nanoseconds per message, rotation pick, ratio.
//   routing_cost [MESSAGES] [BOUND_UES]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ngap_messages.h"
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

void row(const std::string& measure, double cost, double rotation) {
  std::printf("%-68s | %10.1f | %10.1f | %6.2f\n", measure.c_str(), cost, rotation, cost / rotation);
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 2000000;
  const uint32_t bound_ues = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 100000;
  const std::vector<std::string> list = {"10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14"};
  amf_application::registry.replace_amf_ip_list(list);
  constexpr uint32_t associations = 4;

  // The UEs' uplinks, as a gNB sends them after its InitialUEMessage.
  std::vector<build::bytes> uplinks;
  for (uint32_t ue = 0; ue < 1024; ++ue) uplinks.push_back(build::uplink_nas_transport(1000 + ue, ue));
  std::vector<build::bytes> initials;
  for (uint32_t ue = 0; ue < 1024; ++ue) initials.push_back(build::initial_ue_message(ue));

  std::string address;
  const double rotation = ns_per_message(messages, [&](long i) {
    amf_application::registry.pick_amf_address(i, address);
    sink += address.size();
  });
  const double reader = ns_per_message(messages, [&](long i) {
    const build::bytes& m = uplinks[static_cast<std::size_t>(i) & 1023];
    sink += ngap::read_outline(m.data(), m.size())->procedure_code;
  });

  amf_application::ue_routing_settings settings;
  settings.bindings_limit = bound_ues * 2 + 1024 * associations * 2;
  amf_application::ue_routing routing(settings, [](const amf_application::replay_request&) {});
  for (uint32_t ue = 0; ue < bound_ues; ++ue) routing.plan(ue % associations, 1, initials[ue & 1023].data(),
                                                           initials[ue & 1023].size(), list, ue, std::nullopt);
  const double bound = ns_per_message(messages, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const build::bytes& m = uplinks[static_cast<std::size_t>(i) & 1023];
    sink += routing.plan(static_cast<uint32_t>(i) % associations, 1, m.data(), m.size(), copy, i, std::nullopt)
                .targets.size();
  });
  const double fresh = ns_per_message(messages / 4, [&](long i) {
    const auto copy = amf_application::registry.amf_ip_list_copy();
    const build::bytes& m = initials[static_cast<std::size_t>(i) & 1023];
    sink += routing.plan(100 + static_cast<uint32_t>(i) % associations, 1, m.data(), m.size(), copy, i, std::nullopt)
                .targets.size();
  });

  row("ns/msg: NGAP outer-layer read (UplinkNASTransport) vs rotation pick", reader, rotation);
  row("ns/msg: ue-sticky, bound UE (list copy, read, look-up in " + std::to_string(bound_ues) + ") vs rotation",
      bound, rotation);
  row("ns/msg: ue-sticky, new UE (list copy, read, choice, binding) vs rotation", fresh, rotation);
  return 0;
}
