// A relay that runs out of descriptors: its API accept loop rests instead of spinning, what it
// holds is still served, and it accepts again once descriptors are back.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_frame/child_process.h"
#include "process_frame/frame_fixture.h"
#include "service_api/api_test_support.h"
#include "support/test_env.h"

using api_test::raw_connection;

namespace {

const std::string modify = api_test::make_request("GET", "/nplugin-dr/v1/modify/AMFIP/A/8080", "");

// CPU seconds (user and system) the process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  const std::string stat = test_env::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(ApiDescriptors, OutOfDescriptorsTheRelayRestsInsteadOfSpinningAndKeepsServing) {
  const uint16_t port = api_test::free_port();
  const std::string folder = frame_fixture::case_folder("api-descriptors");
  frame_fixture::write_file(folder + "/relay.cfg", api_test::relay_config(api_test::server_host, port));
  child_process::child relay(frame_fixture::relay_program(), {"plugin", "-c", "relay.cfg", "-o"}, {folder, {}, false});
  ASSERT_TRUE(api_test::wait_until_accepting(port)) << relay.out();
  raw_connection kept(port);
  kept.send_all(modify);
  ASSERT_EQ(kept.answers(1).size(), 1u);

  // A low limit, then more connections than it leaves room for: the rest wait in the backlog.
  const struct rlimit low = {64, 64};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<raw_connection>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<raw_connection>(port));
  ASSERT_TRUE(relay.wait_for_output("Cannot accept an API connection: Too many open files:24; accepting again every 500 ms"))
      << relay.out();

  // A spinning accept loop would take a whole CPU; resting takes next to nothing.
  const double before = cpu_seconds(relay.pid());
  const auto window = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  kept.send_all(modify);  // what the relay already holds is still served
  const auto answers = kept.answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  std::this_thread::sleep_until(start + window);
  EXPECT_LT(cpu_seconds(relay.pid()) - before, 0.5);

  flood.clear();
  EXPECT_TRUE(relay.wait_for_output("Accepting API connections again")) << relay.out();
  EXPECT_TRUE(api_test::wait_until([&]() { return api_test::request(port, "GET", "/nplugin-dr/v1/modify/AMFIP/A/2").status == 200; }));
  relay.send_signal(SIGTERM);
  ASSERT_TRUE(relay.wait_for_exit());
}
