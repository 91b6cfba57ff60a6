// The sender of copies and replays against in-process AMF simulators: a silent AMF never
// delays copies to a live one, copies of one AMF and association go one at a time in order,
// an AMF has a bounded number of places, a full queue drops loudly, outcomes are told as they
// came, and the sender ends cleanly with transfers in flight. These run under ThreadSanitizer
// as well.

#include "relay/replay_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "relay/relay_counters.h"

namespace {

using amf_application::exchange_result;
using amf_application::replay_request;
using amf_application::replay_sender;
using amf_application::replay_sender_settings;

// What happened at one AMF, in its own order: a request arriving or its answer written.
struct amf_event {
  bool answered = false;
  uint32_t assoc = 0;
  uint32_t sequence = 0;
};

// A copy carries its sequence number in its two bytes.
replay_request copy_to(const std::string& amf, uint32_t assoc, uint32_t sequence) {
  replay_request replay;
  replay.amf = amf;
  replay.request.assoc = assoc;
  replay.request.stream = 0;
  replay.request.bytes = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  replay.is_copy = true;
  return replay;
}

bool read_event(const amf_sim::http_request& request, bool answered, amf_event& out) {
  unsigned assoc = 0, stream = 0, hi = 0, lo = 0;
  if (std::sscanf(request.target.c_str(), "/namf-comm/v1/plugin_n2/%u/%u", &assoc, &stream) != 2) return false;
  if (std::sscanf(request.body.c_str(), "{\"n2_data\":\"%2x%2x\"}", &hi, &lo) != 2) return false;
  out = {answered, assoc, hi << 8 | lo};
  return true;
}

// AMF simulators on loopback addresses of this process's own, on one free port (copies go to
// one port on every AMF), each keeping its events.
class copy_amfs {
 public:
  explicit copy_amfs(int count, bool http2 = false) {
    for (int attempt = 0; attempt < 20 && servers.empty(); ++attempt) {
      if (!start_all(count, http2, attempt)) servers.clear();
    }
    EXPECT_EQ(static_cast<int>(servers.size()), count) << "cannot start the AMF simulators";
  }
  ~copy_amfs() {
    for (auto& server : servers) server->stop();
  }

  const std::string& address(int i) const { return addresses[i]; }
  std::string absent_address() const { return prefix + "250"; }  // nothing listens: refused
  uint16_t port() const { return servers.empty() ? 0 : servers[0]->port(); }
  amf_sim::amf_http_server& server(int i) { return *servers[i]; }
  std::size_t requests(int i) const { return servers[i]->requests().size(); }

  std::vector<amf_event> events(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    return seen[addresses[i]];
  }

 private:
  bool start_all(int count, bool http2, int attempt) {
    prefix = "127.9." + std::to_string((getpid() + attempt * 37) % 250 + 1) + ".";
    addresses.clear();
    uint16_t port = 0;
    for (int i = 0; i < count; ++i) {
      addresses.push_back(prefix + std::to_string(2 + i));
      auto server = std::make_unique<amf_sim::amf_http_server>(addresses.back(), port);
      const std::string name = addresses.back();
      auto keep = [this, name](bool answered) {
        return [this, name, answered](const amf_sim::http_request& request) {
          amf_event event;
          std::lock_guard<std::mutex> lock(mutex);
          if (read_event(request, answered, event)) seen[name].push_back(event);
        };
      };
      server->set_hooks(keep(false), keep(true));
      server->set_http2(http2);
      if (server->start() != 0) return false;
      port = server->port();
      servers.push_back(std::move(server));
    }
    return true;
  }

  std::string prefix;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<amf_sim::amf_http_server>> servers;
  std::mutex mutex;
  std::map<std::string, std::vector<amf_event>> seen;
};

// The outcomes told, by AMF.
class outcome_log {
 public:
  amf_application::replay_outcome listener() {
    return [this](const replay_request& replay, const exchange_result& result) {
      std::lock_guard<std::mutex> lock(mutex);
      told[replay.amf].push_back(result);
    };
  }
  std::vector<exchange_result> of(const std::string& amf) {
    std::lock_guard<std::mutex> lock(mutex);
    return told[amf];
  }

 private:
  std::mutex mutex;
  std::map<std::string, std::vector<exchange_result>> told;
};

class ReplaySender : public testing::TestWithParam<bool> {
 protected:
  replay_sender& start_sender(uint16_t port, std::size_t queue_limit = 4096, long timeout_ms = 10000) {
    replay_sender_settings settings;
    settings.amf_port = port;
    settings.http2 = GetParam();
    settings.queue_limit = queue_limit;
    settings.exchanges_per_amf = places;
    settings.timeout_ms = timeout_ms;
    sender = std::make_unique<replay_sender>(settings, counts, outcomes.listener());
    EXPECT_EQ(sender->start(), 0);
    return *sender;
  }

  uint64_t queue_full_drops() { return counts.uplink_dropped.at({counters::uplink_drop::copy_queue_full}).value(); }

  const uint32_t places = 4;
  relay_counters counts;
  outcome_log outcomes;
  std::unique_ptr<replay_sender> sender;
};

}  // namespace

TEST_P(ReplaySender, SilentAmfHoldsOnlyItsPlacesWhileEveryCopyToTheLiveOneIsAnswered) {
  copy_amfs amfs(2, GetParam());
  replay_sender& copies = start_sender(amfs.port());
  // The AMF answers once, so that its connection is up, then goes silent.
  copies.send(copy_to(amfs.address(0), 100, 0));
  ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(amfs.address(0)).size() == 1; }));
  amfs.server(0).set_silent(true);
  // Each association's copy goes to the silent AMF first, as a fan-out in list order would.
  const uint32_t associations = 3 * places;
  for (uint32_t assoc = 1; assoc <= associations; ++assoc) {
    copies.send(copy_to(amfs.address(0), assoc, 0));
    copies.send(copy_to(amfs.address(1), assoc, 0));
  }
  ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(amfs.address(1)).size() == associations; }));
  for (const exchange_result& result : outcomes.of(amfs.address(1))) EXPECT_EQ(result.status, 200);
  EXPECT_EQ(amfs.events(1).size(), 2 * associations);  // every copy arrived and was answered

  // The silent AMF has exactly its places: no more were given to it, none was ended.
  ASSERT_TRUE(test_env::wait_until([&] { return amfs.requests(0) == 1 + places; }));
  EXPECT_EQ(outcomes.of(amfs.address(0)).size(), 1u);
  EXPECT_EQ(copies.held(), associations);
  sender.reset();  // with transfers in flight and copies waiting
  EXPECT_EQ(outcomes.of(amfs.address(0)).size(), 1u);
}

// A copy waiting for a place at its AMF has not started its time-out: each goes out in its
// turn, however long the ones before it held their places.
TEST_P(ReplaySender, CopiesBeyondAnAmfsPlacesGoOutInTheirTurn) {
  copy_amfs amfs(1, GetParam());
  replay_sender& copies = start_sender(amfs.port(), 4096, 300);
  copies.send(copy_to(amfs.address(0), 100, 0));
  ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(amfs.address(0)).size() == 1; }));
  amfs.server(0).set_silent(true);
  const uint32_t associations = 2 * places;
  for (uint32_t assoc = 1; assoc <= associations; ++assoc) copies.send(copy_to(amfs.address(0), assoc, 0));
  ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(amfs.address(0)).size() == 1 + associations; }));
  const std::vector<exchange_result> told = outcomes.of(amfs.address(0));
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_EQ(told[i].code, CURLE_OPERATION_TIMEDOUT) << i;
    EXPECT_TRUE(told[i].request_went_out) << i;
  }
  EXPECT_EQ(amfs.requests(0), 1 + associations);
}

TEST_P(ReplaySender, CopiesOfOneAmfAndAssociationGoOneAtATimeInOrderOnAKeptConnection) {
  copy_amfs amfs(2, GetParam());
  amfs.server(0).set_delay_ms(20);  // answers late enough for a second copy to overtake
  amfs.server(1).set_delay_ms(20);
  replay_sender& copies = start_sender(amfs.port());
  const uint32_t associations = 3, per_lane = 6;
  for (uint32_t sequence = 0; sequence < per_lane; ++sequence) {
    for (uint32_t assoc = 1; assoc <= associations; ++assoc) {
      for (int amf = 0; amf < 2; ++amf) copies.send(copy_to(amfs.address(amf), assoc, sequence));
    }
  }
  for (int amf = 0; amf < 2; ++amf) {
    ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(amfs.address(amf)).size() == associations * per_lane; }));
    // Per association: arrival k, then its answer, then arrival k + 1.
    std::map<uint32_t, std::vector<amf_event>> lanes;
    for (const amf_event& event : amfs.events(amf)) lanes[event.assoc].push_back(event);
    ASSERT_EQ(lanes.size(), associations);
    for (const auto& entry : lanes) {
      ASSERT_EQ(entry.second.size(), 2 * per_lane) << "association " << entry.first;
      for (uint32_t i = 0; i < entry.second.size(); ++i) {
        EXPECT_EQ(entry.second[i].answered, i % 2 == 1) << "association " << entry.first << " event " << i;
        EXPECT_EQ(entry.second[i].sequence, i / 2) << "association " << entry.first << " event " << i;
      }
    }
    // The lanes ran side by side on connections kept from one copy to the next: one each, or
    // one for all under HTTP/2.
    EXPECT_EQ(amfs.server(amf).connections_accepted(), GetParam() ? 1 : static_cast<int>(associations));
  }
}

TEST_P(ReplaySender, CopiesBeyondTheQueueLimitAreDroppedLoggedAndCounted) {
  copy_amfs amfs(1, GetParam());
  amfs.server(0).set_silent(true);
  const std::size_t limit = 6;
  const uint64_t drops_before = queue_full_drops();
  const std::size_t mark = test_env::log_mark();
  replay_sender& copies = start_sender(amfs.port(), limit);
  for (uint32_t assoc = 1; assoc <= limit + 2; ++assoc) copies.send(copy_to(amfs.address(0), assoc, 0));

  const std::vector<exchange_result> told = outcomes.of(amfs.address(0));
  ASSERT_EQ(told.size(), 2u);  // told at once, the held ones still wait
  for (const exchange_result& result : told) {
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.request_went_out);
  }
  EXPECT_EQ(queue_full_drops() - drops_before, 2u);
  const std::string log = test_env::log_since(mark);
  for (uint32_t assoc : {7, 8}) {
    const std::string line = "Copy of association " + std::to_string(assoc) + " to AMF " + amfs.address(0) +
                             " dropped: " + std::to_string(limit) + " wait already";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(copies.held(), limit);
}

// Each way a copy can end, told with its status, code and whether it went out; a copy that
// went out is never sent again.
TEST_P(ReplaySender, TellsEachOutcomeAsItCame) {
  copy_amfs amfs(2, GetParam());
  amfs.server(1).set_silent(true);
  replay_sender& copies = start_sender(amfs.port(), 4096, 300);
  struct row {
    std::string amf;
    long status;
    CURLcode code;
    bool went_out;
  };
  const std::vector<row> rows = {
      {amfs.address(0), 200, CURLE_OK, true},
      {amfs.address(1), 0, CURLE_OPERATION_TIMEDOUT, true},
      {amfs.absent_address(), 0, CURLE_COULDNT_CONNECT, false},
  };
  const std::size_t mark = test_env::log_mark();
  for (const row& r : rows) copies.send(copy_to(r.amf, 5, 1));
  for (const row& r : rows) {
    ASSERT_TRUE(test_env::wait_until([&] { return outcomes.of(r.amf).size() == 1; })) << r.amf;
    const exchange_result result = outcomes.of(r.amf).front();
    EXPECT_EQ(result.status, r.status) << r.amf;
    EXPECT_EQ(result.code, r.code) << r.amf;
    EXPECT_EQ(result.request_went_out, r.went_out) << r.amf;
    const std::string line = "Copy to http://" + r.amf + ":" + std::to_string(amfs.port()) +
                             "/namf-comm/v1/plugin_n2/5/0 answered with HTTP code " + std::to_string(r.status);
    EXPECT_NE(test_env::log_since(mark).find(line), std::string::npos) << line;
  }
  EXPECT_EQ(amfs.requests(1), 1u);

  // The request is the uplink's own.
  const amf_sim::http_request request = amfs.server(0).requests().front();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/namf-comm/v1/plugin_n2/5/0");
  EXPECT_EQ(request.version, GetParam() ? "HTTP/2" : "HTTP/1.1");
  EXPECT_EQ(request.body, "{\"n2_data\":\"0001\"}");
  ASSERT_NE(request.header("content-type"), nullptr);
  EXPECT_EQ(*request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("expect"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(OverBoth, ReplaySender, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "http2" : "http1"; });
