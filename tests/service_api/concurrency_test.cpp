// The handlers running at the same time as each other and as the uplink: list replacements,
// downlinks, address changes and load reports over HTTP while uplink messages rotate over the
// list being replaced. Meant to be run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "n2_transport/bstrlib.h"
#include "relay/amf_registry.h"
#include "relay/plugin_app.h"
#include "service_api/api_test_support.h"
#include "utils/dynamic_memory_check.h"

namespace {
const std::string base = "/nplugin-dr/v1";
// Nothing listens on these (on the uplink port below), so every uplink exchange fails at once.
const char* const refusing_amfs[] = {"127.0.4.250", "127.0.4.251", "127.0.4.252"};
}  // namespace

TEST(ServiceApiConcurrency, HandlersAndUplinksShareTheRegistrySafely) {
  api_test::running_server server;
  constexpr int rounds = 40;
  std::atomic<int> unexpected{0};
  const auto expect_answer = [&](const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& answer) {
    const api_test::http_answer got = api_test::request(server.port(), method, path, body);
    if (got.status != 200 || got.body != answer) ++unexpected;
  };

  const std::string first_list = std::string(R"([{"ip":")") + refusing_amfs[0] + R"("},{"ip":")" + refusing_amfs[1] +
                                 R"("}])";
  const std::string second_list = std::string(R"([{"ip":")") + refusing_amfs[2] + R"("}])";
  std::vector<std::function<void()>> workers = {
      [&]() {
        for (int i = 0; i < rounds; ++i) expect_answer("POST", base + "/create/AmfIpList", first_list, R"({"status":"True"})");
      },
      [&]() {
        for (int i = 0; i < rounds; ++i) expect_answer("POST", base + "/create/AmfIpList", second_list, R"({"status":"True"})");
      },
      [&]() {
        for (int i = 0; i < rounds; ++i) expect_answer("PUT", base + "/7/1", R"({"n2_data":"0a0b"})", "n2 receive \n");
      },
      [&]() {
        for (int i = 0; i < rounds; ++i) {
          expect_answer("GET", base + "/modify/AMFIP/10.0.0." + std::to_string(i) + "/" + std::to_string(8000 + i), "",
                        "");
        }
      },
      [&]() {
        for (int i = 0; i < rounds; ++i) {
          expect_answer("POST", base + "/1/algorithm/omf",
                        R"({"n2_data":"","ip_address":"198.51.100.1","current_message_queue_len":1,"capability":5})",
                        "n2 receive \n");
        }
      },
      [&]() {
        amf_application::plugin_app uplink(test_env::free_port(refusing_amfs[0]));
        const uint8_t ngap[] = {0x00, 0x15, 0x00, 0x04};
        for (int i = 0; i < rounds; ++i) {
          bstring message = blk2bstr(ngap, sizeof(ngap));
          uplink.handle_receive(message, 7, 1, 2, 2);
          bdestroy_wrapper(&message);
        }
      },
  };

  int64_t counter_before;
  {
    std::lock_guard<std::mutex> lock(amf_registry_mutex);
    counter_before = amf_application::index;
  }
  std::vector<std::thread> threads;
  for (auto& work : workers) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(unexpected.load(), 0);
  std::lock_guard<std::mutex> lock(amf_registry_mutex);
  EXPECT_EQ(amf_application::index, counter_before + rounds);
  const std::set<std::string> known(std::begin(refusing_amfs), std::end(refusing_amfs));
  EXPECT_FALSE(amf_ip_list.empty());
  for (const std::string& address : amf_ip_list) EXPECT_EQ(known.count(address), 1u) << address;
  amf_ip_list.clear();
}
