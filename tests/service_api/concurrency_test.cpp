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
#include "support/test_env.h"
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
  // Atomic because several workers count into it at once; it is checked after they are joined.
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
        // The port is one found free on the first refusing address, so that connections to it are
        // refused at once.
        amf_application::plugin_app uplink(test_env::free_port(refusing_amfs[0]));
        uplink.connect(test_env::uplink_links());
        const uint8_t ngap[] = {0x00, 0x15, 0x00, 0x04};
        for (int i = 0; i < rounds; ++i) {
          // Each round makes a message of its own, and it stays this loop's to free after
          // handle_receive() returns.
          bstring message = blk2bstr(ngap, sizeof(ngap));
          uplink.handle_receive(message, 7, 1, 2, 2);
          bdestroy_wrapper(&message);
        }
      },
  };

  // The registry outlives a single test, so the counter may not start at zero and only its growth
  // is compared.
  int64_t counter_before;
  counter_before = amf_application::registry.TEST_rotation().index;
  std::vector<std::thread> threads;
  for (auto& work : workers) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(unexpected.load(), 0);
  const auto rotation = amf_application::registry.TEST_rotation();
  // Each uplink message takes exactly one step of the rotation, even though its exchange fails,
  // and the HTTP workers take none. With 40 rounds the index grows by 40; a lost increment would
  // leave it short.
  EXPECT_EQ(rotation.index, counter_before + rounds);
  const std::set<std::string> known(std::begin(refusing_amfs), std::end(refusing_amfs));
  EXPECT_FALSE(rotation.amf_ip_list.empty());
  // Which of the two lists was posted last is left to chance, so an address of either one passes.
  for (const std::string& address : rotation.amf_ip_list) EXPECT_EQ(known.count(address), 1u) << address;
  // Leaves the shared registry empty for the tests that run after this one in the same process.
  amf_application::registry.replace_amf_ip_list({});
}

// Uplinks pick addresses while two AMFs keep replacing the list and a third keeps sending
// bodies that are refused: every pick finds an address of a posted list, and the list is at
// every moment one posted list whole.
TEST(ServiceApiConcurrency, UplinksNeverSeeAListHalfReplaced) {
  api_test::running_server server;
  // The lists differ in length and share no address, so a mixture of them equals neither.
  const std::vector<std::string> first = {"10.0.1.1", "10.0.1.2", "10.0.1.3"};
  const std::vector<std::string> second = {"10.0.2.1", "10.0.2.2"};
  const auto body_of = [](const std::vector<std::string>& list) {
    std::string body;
    for (const std::string& address : list) body += (body.empty() ? "[" : ",") + std::string(R"({"ip":")") + address + "\"}";
    return body + "]";
  };
  // Set before the threads start, so a pick made ahead of the first POST already finds a posted
  // list; otherwise it would count as a drop.
  amf_application::registry.replace_amf_ip_list(first);

  constexpr int posts = 150;
  std::atomic<bool> posting{true};
  std::atomic<int> unexpected_answers{0};
  std::vector<std::thread> posters;
  for (const auto& [list, status] : {std::pair{first, 200}, std::pair{second, 200}, std::pair{first, 400}}) {
    const std::string body = status == 200 ? body_of(list) : R"([{"ip":"10.0.9.9"},{"addr":"B"}])";
    // `body` is captured by value because it ends with this pass of the loop while the thread runs
    // on. `status` needs the initialiser because C++17 does not let a lambda capture a structured
    // binding directly.
    posters.emplace_back([&, body, status = status]() {
      for (int i = 0; i < posts; ++i) {
        if (api_test::request(server.port(), "POST", base + "/create/AmfIpList", body).status != status) ++unexpected_answers;
      }
    });
  }

  std::atomic<int> drops{0};
  std::atomic<int> strangers{0};
  std::atomic<int> partial_lists{0};
  std::atomic<int> picks{0};
  std::vector<std::thread> uplinks;
  // Filled before the uplink threads start and only read by them, so it needs no lock.
  std::set<std::string> every_address = {first.begin(), first.end()};
  every_address.insert(second.begin(), second.end());
  for (int t = 0; t < 3; ++t) {
    uplinks.emplace_back([&]() {
      while (posting) {
        std::string address;
        if (!amf_application::registry.pick_amf_address(amf_application::registry.next_rotation_counter(), address)) {
          ++drops;
        } else if (every_address.count(address) == 0) {
          ++strangers;
        }
        // The list may have been replaced since the pick above, so the copy is checked on its own
        // and not against `address`.
        const std::vector<std::string> now = amf_application::registry.amf_ip_list_copy();
        if (now != first && now != second) ++partial_lists;
        ++picks;
      }
    });
  }

  // The flag is cleared after the posters finish, so picks go on through every replacement, and
  // before the uplinks are joined, since they loop until it is false.
  for (auto& poster : posters) poster.join();
  posting = false;
  for (auto& uplink : uplinks) uplink.join();

  EXPECT_EQ(unexpected_answers.load(), 0);
  // Without a single pick the zeros below would prove nothing.
  EXPECT_GT(picks.load(), 0);
  EXPECT_EQ(drops.load(), 0);
  EXPECT_EQ(strangers.load(), 0);
  EXPECT_EQ(partial_lists.load(), 0);
  amf_application::registry.replace_amf_ip_list({});
}
