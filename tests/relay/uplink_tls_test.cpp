// The uplink over TLS: the AMF's certificate is checked, the relay shows its own, and a
// failed check is a transport failure like a refused connection, counted as one.

#include "relay/uplink_tls.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "amf_http_server.h"
#include "relay/uplink_exchange.h"
#include "sim_tls.h"
#include "support/test_certs.h"
#include "support/wait_until.h"

namespace {

using namespace amf_application;
using test_env::test_cert;

// An AMF simulator over TLS with the test server certificate, asking for a client certificate
// of the test CA.
std::unique_ptr<amf_sim::amf_http_server> tls_amf(bool http2) {
  auto amf = std::make_unique<amf_sim::amf_http_server>("127.0.0.1", 0);
  std::string error;
  auto context = amf_sim::make_server_tls({test_cert("server.pem"), test_cert("server.key"), test_cert("ca.pem")}, http2,
                                          &error);
  if (!context) throw std::runtime_error(error);
  amf->set_tls(context);
  amf->set_http2(http2);
  if (amf->start() != 0) throw std::runtime_error(amf->error());
  return amf;
}

// The uplink's TLS over the files given; the reloader lives as long as the test.
struct uplink_side {
  explicit uplink_side(const tls_files& files) {
    tls_material material;
    const std::string failed = load_tls_material(files, material);
    if (!failed.empty()) throw std::runtime_error(failed);
    credentials = std::make_unique<tls_reloader>(files, material, std::chrono::seconds(5));
    tls = std::make_unique<uplink_tls>(*credentials);
  }
  std::unique_ptr<tls_reloader> credentials;
  std::unique_ptr<uplink_tls> tls;
};

uint64_t sent_with(relay_counters& counts, const std::string& amf, const std::string& code) {
  for (const auto& [labels, value] : counts.uplink_sent.values()) {
    if (labels == std::vector<std::string>{amf, code}) return value;
  }
  return 0;
}

struct verification_case {
  const char* what;
  bool http2;
  const char* ca;           // what the relay checks the AMF with
  const char* certificate;  // what the relay shows ("": nothing)
  const char* key;
  bool answered;
  bool amf_refused_handshake;
  bool relay_refused = false;  // the relay turned the AMF down in the handshake
};

class UplinkTls : public ::testing::TestWithParam<verification_case> {};

TEST_P(UplinkTls, OnlyAnAmfOfTheCaIsSentToAndAFailedCheckIsATransportFailure) {
  const verification_case& c = GetParam();
  auto amf = tls_amf(c.http2);
  tls_files files;
  files.ca = test_cert(c.ca);
  if (*c.certificate != '\0') files.certificate = test_cert(c.certificate);
  if (*c.key != '\0') files.private_key = test_cert(c.key);
  uplink_side relay(files);
  const std::string url = amf_uplink_url("127.0.0.1", amf->port(), 3, 1, true);
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  const exchange_result result = put_to_amf(url, "{\"n2_data\":\"00\"}", c.http2, 5000, relay.tls.get());
  relay_counters counts;
  std::string told;
  const exchange_outcome outcome =
      record_outcome(counts, "127.0.0.1", url, result, outcome_lines::quiet,
                     [&told](const std::string& amf_address, exchange_outcome) { told = amf_address; });
  EXPECT_EQ(told, "127.0.0.1");
  if (c.answered) {
    EXPECT_EQ(result.status, 200) << c.what << ": " << curl_easy_strerror(result.code);
    ASSERT_EQ(amf->requests().size(), 1u);
    EXPECT_EQ(amf->requests().front().version, c.http2 ? "HTTP/2" : "HTTP/1.1");
    EXPECT_EQ(sent_with(counts, "127.0.0.1", "200"), 1u);
    return;
  }
  EXPECT_EQ(result.status, 0) << c.what;
  EXPECT_TRUE(is_transport_failure(outcome)) << c.what << ": " << outcome_name(outcome);
  // The relay that does not trust the AMF stops in the handshake: nothing went out. Refused
  // for want of a certificate, under TLS 1.3 it may have sent the request already (its side of
  // the handshake was done), so the message is not sent again elsewhere; the AMF took none.
  if (c.relay_refused) {
    EXPECT_TRUE(nothing_sent(outcome)) << c.what << ": " << outcome_name(outcome) << ", "
                                       << curl_easy_strerror(result.code);
  }
  EXPECT_EQ(sent_with(counts, "127.0.0.1", "0"), 1u);
  EXPECT_TRUE(amf->requests().empty());
  // The AMF's side of the failed handshake ends on its own thread, after the relay's.
  if (c.amf_refused_handshake) {
    EXPECT_TRUE(test_env::wait_until([&] { return amf->tls_refusals() == 1; })) << c.what;
  } else {
    EXPECT_EQ(amf->tls_refusals(), 0) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, UplinkTls,
    ::testing::Values(verification_case{"HTTP/1.1, both checked", false, "ca.pem", "client.pem", "client.key", true, false},
                      verification_case{"HTTP/2 by ALPN, both checked", true, "ca.pem", "client.pem", "client.key", true, false},
                      verification_case{"an AMF of another CA", false, "other_ca.pem", "client.pem", "client.key", false, true,
                                        true},
                      verification_case{"HTTP/2, an AMF of another CA", true, "other_ca.pem", "client.pem", "client.key", false,
                                        true, true},
                      verification_case{"no client certificate for an AMF that wants one", false, "ca.pem", "", "", false,
                                        true}));

// The synchronous engine opens a connection per message: the next ones resume the TLS session.
TEST(UplinkTlsSessions, ANewConnectionResumesTheSessionOfAnEarlierOne) {
  auto amf = tls_amf(false);
  uplink_side relay({test_cert("client.pem"), test_cert("client.key"), test_cert("ca.pem")});
  const std::string url = amf_uplink_url("127.0.0.1", amf->port(), 3, 1, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(put_to_amf(url, "{\"n2_data\":\"00\"}", false, 5000, relay.tls.get()).status, 200);
  }
  EXPECT_EQ(amf->connections_accepted(), 3);
  EXPECT_EQ(amf->tls_resumptions(), 2);
}

// With a kept transfer handle the messages share one connection, each sent once.
TEST(UplinkTlsSessions, AKeptTransferCarriesEveryMessageOnOneConnection) {
  auto amf = tls_amf(false);
  uplink_side relay({test_cert("client.pem"), test_cert("client.key"), test_cert("ca.pem")});
  const std::string url = amf_uplink_url("127.0.0.1", amf->port(), 3, 1, true);
  std::shared_ptr<CURL> kept(curl_easy_init(), curl_easy_cleanup);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(put_to_amf(url, "{\"n2_data\":\"0" + std::to_string(i) + "\"}", false, 5000, relay.tls.get(), kept.get()).status,
              200);
  }
  EXPECT_EQ(amf->connections_accepted(), 1);
  ASSERT_EQ(amf->requests().size(), 3u);
  EXPECT_EQ(amf->requests().back().body, "{\"n2_data\":\"02\"}");
}

}  // namespace
