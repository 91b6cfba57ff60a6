// The exchange core that every uplink sender shares: what an outcome means, and that each
// exchange is counted exactly once, whatever the engine, the routing and the outcome.

#include "relay/uplink_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "n2_transport/bstrlib.h"
#include "ngap_messages.h"
#include "relay/amf_registry.h"
#include "relay/pipelined_uplink.h"
#include "relay/plugin_app.h"
#include "relay/ue_routing.h"
#include "relay/ue_routing_picker.h"
#include "support/test_env.h"
#include "support/wait_until.h"
#include "utils/relay_metrics.h"

namespace {

using namespace amf_application;

TEST(ExchangeOutcome, IsReadFromTheStatusTheCodeAndWhetherTheRequestWentOut) {
  struct row {
    long status;
    CURLcode code;
    bool went_out;
    exchange_outcome outcome;
    bool nothing_went;
    bool failure;
  };
  const row rows[] = {
      {200, CURLE_OK, true, exchange_outcome::answered, false, false},
      {503, CURLE_OK, true, exchange_outcome::answered, false, false},
      {0, CURLE_COULDNT_CONNECT, false, exchange_outcome::refused, true, true},
      {0, CURLE_COULDNT_RESOLVE_HOST, false, exchange_outcome::not_connected, true, true},
      {0, CURLE_OPERATION_TIMEDOUT, false, exchange_outcome::not_sent, true, true},  // connect never done
      {0, CURLE_HTTP2, false, exchange_outcome::not_sent, true, true},  // framing error, nothing carried
      {0, CURLE_OPERATION_TIMEDOUT, true, exchange_outcome::timed_out, false, true},
      {0, CURLE_RECV_ERROR, true, exchange_outcome::failed, false, true},
      {0, CURLE_HTTP2, true, exchange_outcome::failed, false, true},
      {-1, CURLE_FAILED_INIT, false, exchange_outcome::not_started, true, false},
      {0, CURLE_OUT_OF_MEMORY, false, exchange_outcome::not_started, true, false},
  };
  for (const row& r : rows) {
    const exchange_result result{r.status, r.code, r.went_out, {}};
    SCOPED_TRACE(std::to_string(r.status) + " " + curl_easy_strerror(r.code) + (r.went_out ? " sent" : " unsent"));
    EXPECT_EQ(classify(result), r.outcome);
    EXPECT_EQ(nothing_sent(r.outcome), r.nothing_went);
    EXPECT_EQ(is_transport_failure(r.outcome), r.failure);
  }
}

// What the counters hold now, for one AMF.
struct exchange_counts {
  uint64_t sent_200 = 0, sent_503 = 0, sent_0 = 0, timed = 0;
  static exchange_counts of(const std::string& amf) {
    exchange_counts c;
    c.sent_200 = relay_metrics.uplink_sent.at({amf, "200"}).value();
    c.sent_503 = relay_metrics.uplink_sent.at({amf, "503"}).value();
    c.sent_0 = relay_metrics.uplink_sent.at({amf, "0"}).value();
    c.timed = relay_metrics.uplink_duration.read().count;
    return c;
  }
};

enum class engine_kind { synchronous, pipelined };
enum class amf_kind { answers_200, answers_503, refuses, silent };

struct counting_case {
  engine_kind engine;
  bool ue_routing;
  amf_kind amf;
};

std::string name_of(const testing::TestParamInfo<counting_case>& info) {
  const char* amf[] = {"Answers200", "Answers503", "Refuses", "Silent"};
  return std::string(info.param.engine == engine_kind::synchronous ? "Synchronous" : "Pipelined") +
         (info.param.ue_routing ? "UeSticky" : "Rotation") + amf[static_cast<int>(info.param.amf)];
}

class EachExchangeCountedOnce : public testing::TestWithParam<counting_case> {};

// One message, one AMF: exactly one exchange is counted, under its status (0: none), and timed
// once; a message that no AMF took is counted as dropped besides.
TEST_P(EachExchangeCountedOnce, WhateverTheEngineTheRoutingAndTheOutcome) {
  const counting_case c = GetParam();
  const std::string prefix = "127.9." + std::to_string(getpid() % 250 + 1) + ".";
  const std::string address = prefix + (c.amf == amf_kind::refuses ? "250" : "2");
  std::unique_ptr<amf_sim::amf_http_server> amf;
  uint16_t port = 0;
  if (c.amf != amf_kind::refuses) {
    amf = std::make_unique<amf_sim::amf_http_server>(address, 0);
    amf->set_status(c.amf == amf_kind::answers_503 ? 503 : 200);
    amf->set_silent(c.amf == amf_kind::silent);
    ASSERT_EQ(amf->start(), 0) << amf->error();
    port = amf->port();
  } else {
    port = 9;  // nothing listens on the refusing address
  }
  const std::vector<std::string> before = registry.replace_amf_ip_list({address});
  ue_routing routing(ue_routing_settings{}, [](const replay_request&) {});
  ue_routing* const specified = uplink_routing;
  if (c.engine == engine_kind::synchronous && c.ue_routing) uplink_routing = &routing;

  const exchange_counts start = exchange_counts::of(address);
  const uint64_t dropped_start = relay_metrics.uplink_dropped.at({counters::uplink_drop::every_amf_refused}).value();
  const auto message_bytes = amf_sim::ngap_messages::initial_ue_message(7);
  bstring message = blk2bstr(message_bytes.data(), static_cast<int32_t>(message_bytes.size()));
  const long timeout_ms = 300;
  testing::internal::CaptureStdout();
  if (c.engine == engine_kind::synchronous) {
    plugin_app(port, timeout_ms).handle_receive(message, 3, 1, 2, 2);
  } else {
    rotation_picker rotation(nullptr);
    ue_routing_picker by_ue(routing, rotation);
    pipelined_settings settings;
    settings.amf_port = port;
    settings.exchange_timeout_ms = timeout_ms;
    amf_picker& picker = c.ue_routing ? static_cast<amf_picker&>(by_ue) : rotation;
    pipelined_uplink engine(settings, picker, association_reads{});
    ASSERT_EQ(engine.start(), 0);
    engine.handle_receive(message, 3, 1, 2, 2);
    EXPECT_TRUE(test_env::wait_until([&] { return engine.held() == 0; }, std::chrono::seconds(30)));
  }
  testing::internal::GetCapturedStdout();
  bdestroy(message);
  uplink_routing = specified;
  registry.replace_amf_ip_list(before);

  const exchange_counts end = exchange_counts::of(address);
  EXPECT_EQ(end.timed - start.timed, 1u);
  EXPECT_EQ(end.sent_200 - start.sent_200, c.amf == amf_kind::answers_200 ? 1u : 0u);
  EXPECT_EQ(end.sent_503 - start.sent_503, c.amf == amf_kind::answers_503 ? 1u : 0u);
  const bool unanswered = c.amf == amf_kind::refuses || c.amf == amf_kind::silent;
  EXPECT_EQ(end.sent_0 - start.sent_0, unanswered ? 1u : 0u);
  const uint64_t dropped = relay_metrics.uplink_dropped.at({counters::uplink_drop::every_amf_refused}).value();
  const bool none_took = c.amf == amf_kind::refuses && (c.engine == engine_kind::pipelined || c.ue_routing);
  EXPECT_EQ(dropped - dropped_start, none_took ? 1u : 0u);
  if (amf) amf->stop();
}

std::vector<counting_case> every_case() {
  std::vector<counting_case> out;
  for (engine_kind engine : {engine_kind::synchronous, engine_kind::pipelined}) {
    for (bool ue : {false, true}) {
      for (amf_kind amf : {amf_kind::answers_200, amf_kind::answers_503, amf_kind::refuses, amf_kind::silent}) {
        out.push_back({engine, ue, amf});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, EachExchangeCountedOnce, testing::ValuesIn(every_case()), name_of);

}  // namespace
