// The service API's guards: the source allow-list, downlinks only from the AMFs, and mutual TLS
// with its refusals, each on a real server on loopback, reached by libcurl from a chosen source.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service_api/api_guard.h"
#include "support/test_certs.h"
#include "api_test_support.h"

namespace {

using test_env::test_cert;

const std::string base = "/nplugin-dr/v1";

// Describes who is calling. The source is the loopback address the request leaves from, by default
// the server's own 127.0.4.1. An empty string leaves the matching TLS option unset in call, and a
// non-empty ca also switches the URL from http to https.
struct client_side {
  client_side() = default;
  explicit client_side(std::string from) : source(std::move(from)) {}
  std::string source = "127.0.4.1";
  std::string ca, certificate, key;  // a CA: https
};

struct outcome {
  long status = 0;  // 0: no answer
  CURLcode code = CURLE_OK;
  std::string body;
};

// The write callback libcurl calls, possibly several times for one body, so it appends. It must
// return the full byte count: a smaller number makes libcurl abort the transfer with a write
// error.
size_t keep(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// Makes one request on a fresh curl handle, so no connection is reused between calls: every call
// connects anew and meets the source check and the TLS handshake again. A transport failure is not
// thrown but shows as status 0, with the reason in code.
outcome call(uint16_t port, const client_side& client, const std::string& method, const std::string& path,
             const std::string& body = "") {
  outcome got;
  CURL* curl = curl_easy_init();
  const std::string url = (client.ca.empty() ? "http://" : "https://") + std::string(api_test::server_host) + ":" +
                          std::to_string(port) + path;
  const std::string interface = "host!" + client.source;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A GET without a body skips these options, since setting POSTFIELDS would make curl send a
  // POST-style request with body headers. Other methods set them even for an empty body, which
  // then goes out with length 0. libcurl does not copy the bytes, so body must live until the
  // perform call returns.
  if (!body.empty() || method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its time-outs, which matters here because the server runs
  // on other threads of the same process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  if (!client.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca.c_str());
  if (!client.certificate.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, client.certificate.c_str());
  if (!client.key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, client.key.c_str());
  got.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_easy_cleanup(curl);
  return got;
}

// Reads the refusal counter for one reason. The whole label vector must match, in this order, and
// a reason with no entry yet reads as 0, so tests can compare before the first refusal.
uint64_t refused(api_counters& counts, const char* reason) {
  for (const auto& [labels, value] : counts.refused.values()) {
    if (labels == std::vector<std::string>{"api", reason}) return value;
  }
  return 0;
}

// The API server with its own counters, guard and settings, serving until destroyed.
class guarded_server {
 public:
  // An absent allowed leaves the guard's list as it was constructed, which is not the same as
  // passing an empty list to be parsed. client_ca has an effect only together with tls.
  struct settings {
    std::optional<std::vector<std::string>> allowed;
    bool tls = false;
    bool client_ca = false;
    bool downlink_from_amfs = false;
    uint32_t header_timeout_seconds = 10;
  };

  // Fills in the guard before the server is built, because the server gets plain pointers to
  // guard_ and lines_, and the guard one to context_. Failures throw, which fails the test that
  // builds the server.
  explicit guarded_server(const settings& s) : port_(api_test::free_port()), guard_(counts_, lines_) {
    if (s.allowed) guard_.allowed = source_allow_list::parse(*s.allowed);
    if (s.tls) {
      // An empty third path means no client CA: the server then asks for no certificate and serves
      // clients that have none.
      tls_files files{test_cert("server.pem"), test_cert("server.key"), s.client_ca ? test_cert("ca.pem") : ""};
      tls_material material;
      if (!load_tls_material(files, material).empty()) throw std::runtime_error("test credentials");
      credentials_ = std::make_unique<tls_reloader>(files, material, std::chrono::seconds(5));
      std::string error;
      context_ = std::make_unique<service_api::api_tls_context>(*credentials_, make_server_context(material, &error));
      guard_.tls = context_.get();
    }
    plugin_api_objects objects(amf_application::registry, counts_, test_env::relay_counts());
    objects.limits.header_timeout_seconds = s.header_timeout_seconds;
    objects.downlink_from_amfs = s.downlink_from_amfs;
    objects.refusal_lines = &lines_;
    objects.guard = &guard_;
    server_ = std::make_unique<PLUGINApiServer>(Pistache::Address(api_test::server_host, Pistache::Port(port_)), objects);
    server_->init(2);
    // The thread runs start on a copy while the destructor calls shutdown on the original, so the
    // join relies on both copies controlling the same running endpoint.
    thread_ = std::thread([copy = *server_]() mutable { copy.start(); });
    // The probe is a real connection, made from 127.0.4.1. With an allow-list that leaves this
    // address out, it counts as one "source" refusal before the test's first call.
    if (!api_test::wait_until_accepting(port_)) throw std::runtime_error("the API server does not accept connections");
  }
  ~guarded_server() {
    // Shutdown has to come before the join, as it is what ends start. Both happen before any
    // member is destroyed, so the guard, counters and TLS context outlive the serving thread.
    server_->shutdown();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  api_counters& counts() { return counts_; }

 private:
  // counts_ and lines_ are declared before guard_ because its constructor takes them, and members
  // are initialised in declaration order.
  uint16_t port_;
  api_counters counts_;
  refusal_log lines_;
  service_api::api_guard guard_;
  std::unique_ptr<tls_reloader> credentials_;
  std::unique_ptr<service_api::api_tls_context> context_;
  std::unique_ptr<PLUGINApiServer> server_;
  std::thread thread_;
};

TEST(ApiAllowedSources, AnOutsiderGets403AndChangesNothingAnInsiderIsServed) {
  guarded_server::settings s;
  s.allowed = std::vector<std::string>{"127.0.4.2/32", "127.0.5.0/24"};
  guarded_server server(s);
  test_env::set_amf_list({"10.0.0.1"});
  const std::size_t mark = test_env::log_mark();
  // The start's probe came from outside: once it is counted, every count is the test's own.
  ASSERT_TRUE(test_env::wait_until([&] { return refused(server.counts(), "source") == 1; }));
  const uint64_t before = 1;

  const outcome outsider = call(server.port(), client_side("127.0.4.3"), "POST", base + "/create/AmfIpList", R"([{"ip":"6.6.6.6"}])");
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(test_env::amf_list(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(call(server.port(), client_side("127.0.4.3"), "POST", base + "/create/AmfIpList", "[]").status, 403);
  EXPECT_EQ(refused(server.counts(), "source"), before + 2);
  const std::string logged = test_env::log_since(mark);
  EXPECT_NE(logged.find("API connection from 127.0.4.3 refused with 403"), std::string::npos) << logged;
  // The second search starts one character after the first match, so npos means a single line for
  // this source, although both of its refusals were counted.
  EXPECT_EQ(logged.find("from 127.0.4.3 refused", logged.find("from 127.0.4.3 refused") + 1), std::string::npos)
      << "one line a minute per source";

  for (const char* insider : {"127.0.4.2", "127.0.5.200"}) {
    EXPECT_EQ(call(server.port(), client_side(insider), "POST", base + "/create/AmfIpList", R"([{"ip":"10.0.0.2"}])").status, 200)
        << insider;
  }
  EXPECT_EQ(test_env::amf_list(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(refused(server.counts(), "source"), before + 2);
}

TEST(ApiDownlinkFromAmfs, OnlyAnAddressOnTheAmfListMayDeliverADownlink) {
  guarded_server::settings s;
  s.downlink_from_amfs = true;
  guarded_server server(s);
  // The second entry is the IPv4-mapped IPv6 form of 127.0.4.4. A client connecting over IPv4 from
  // that address must match it all the same.
  test_env::set_amf_list({"127.0.4.2", "::ffff:127.0.4.4"});
  const std::string body = R"({"n2_data":"0015"})";
  EXPECT_EQ(call(server.port(), client_side("127.0.4.3"), "PUT", base + "/7/0", body).status, 403);
  // The refused downlink must not count as received, so the later total of 2 comes from the two
  // AMF addresses.
  EXPECT_EQ(server.counts().downlink_received.value(), 0u);
  EXPECT_EQ(refused(server.counts(), "not_an_amf"), 1u);
  // From the list (in any of its forms) the downlink goes on: here to an N2 side that is not running.
  for (const char* amf : {"127.0.4.2", "127.0.4.4"}) {
    const outcome delivered = call(server.port(), client_side(amf), "PUT", base + "/7/0", body);
    EXPECT_NE(delivered.status, 403) << amf;
    EXPECT_GT(delivered.status, 0) << amf;
  }
  EXPECT_EQ(server.counts().downlink_received.value(), 2u);
  // The other routes are not the downlink's: the list can still be replaced from elsewhere.
  EXPECT_EQ(call(server.port(), client_side("127.0.4.3"), "POST", base + "/create/AmfIpList", "[]").status, 200);
}

struct tls_client_case {
  const char* what;
  const char* certificate;  // "": none
  const char* key;
  const char* ca;           // what the client checks the server with
  bool served;
  bool counted;  // a refused handshake the relay saw
};

// All cases share one server, so its counters carry over from case to case. Each case therefore
// reads the count first and compares against that, not against 0.
class ApiMutualTls : public ::testing::TestWithParam<tls_client_case> {
 protected:
  static void SetUpTestSuite() {
    guarded_server::settings s;
    s.tls = true;
    s.client_ca = true;
    server_ = new guarded_server(s);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static guarded_server* server_;
};
guarded_server* ApiMutualTls::server_ = nullptr;

TEST_P(ApiMutualTls, OnlyAClientCertificateOfTheCaIsServed) {
  const tls_client_case& c = GetParam();
  client_side client;
  client.ca = test_cert(c.ca);
  if (*c.certificate != '\0') client.certificate = test_cert(c.certificate);
  if (*c.key != '\0') client.key = test_cert(c.key);
  const uint64_t before = refused(server_->counts(), "tls_handshake");
  const outcome got = call(server_->port(), client, "POST", base + "/create/AmfIpList", "[]");
  if (c.served) {
    EXPECT_EQ(got.status, 200) << c.what << ": " << curl_easy_strerror(got.code);
  } else {
    EXPECT_EQ(got.status, 0) << c.what;
  }
  if (c.counted) {
    // The client can give up before the relay has recorded the failed handshake, so the count is
    // polled instead of read once.
    EXPECT_TRUE(test_env::wait_until([&] { return refused(server_->counts(), "tls_handshake") == before + 1; })) << c.what;
  } else {
    EXPECT_EQ(refused(server_->counts(), "tls_handshake"), before) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ApiMutualTls,
    ::testing::Values(tls_client_case{"a client of the CA", "client.pem", "client.key", "ca.pem", true, false},
                      tls_client_case{"no client certificate", "", "", "ca.pem", false, true},
                      tls_client_case{"a certificate of another CA", "stranger.pem", "stranger.key", "ca.pem", false, true},
                      tls_client_case{"an expired certificate", "expired.pem", "expired.key", "ca.pem", false, true},
                      // The client cannot prove the certificate is its own: it gives up before the relay sees it.
                      tls_client_case{"a wrong key", "client.pem", "wrong.key", "ca.pem", false, false},
                      // The client does not trust the relay: it gives up in the handshake.
                      tls_client_case{"the relay's certificate not trusted", "client.pem", "client.key", "other_ca.pem",
                                      false, true}));

TEST(ApiTls, APlainRequestOrASilentClientIsClosedAndTheHeadTimeOutHolds) {
  guarded_server::settings s;
  s.tls = true;
  s.header_timeout_seconds = 2;  // slow sanitizer builds still finish a handshake within it
  guarded_server server(s);
  // Cleartext to a TLS port: refused in the handshake, never routed.
  EXPECT_EQ(call(server.port(), {}, "POST", base + "/create/AmfIpList", "[]").status, 0);
  EXPECT_TRUE(test_env::wait_until([&] { return refused(server.counts(), "tls_handshake") == 1; }));
  // Without a client CA any client is served over TLS.
  client_side client;
  client.ca = test_cert("ca.pem");
  // A 404 is an HTTP answer, so it shows that the handshake succeeded without a client certificate
  // and that the request reached the router.
  const outcome served = call(server.port(), client, "GET", "/no/such/route");
  EXPECT_EQ(served.status, 404) << curl_easy_strerror(served.code);
  // A client that connects and never starts its handshake does not keep its place.
  api_test::raw_connection silent(server.port());
  // The head time-out of 2 seconds lies well inside the 10-second read bound of raw_connection. If
  // that bound passed first, closed_by_server would return false and the check would fail.
  EXPECT_TRUE(silent.closed_by_server());
}

TEST(ApiTls, AnOutsiderOverTlsGets403AfterItsHandshake) {
  guarded_server::settings s;
  s.tls = true;
  s.allowed = std::vector<std::string>{"127.0.4.2"};
  guarded_server server(s);
  client_side client;
  client.ca = test_cert("ca.pem");
  client.source = "127.0.4.3";
  // Over TLS the source is judged after the handshake: the client receives a real 403, where a
  // refusal during the handshake would leave status 0. The next call changes the source address
  // alone, so the address decides the outcome.
  EXPECT_EQ(call(server.port(), client, "POST", base + "/create/AmfIpList", "[]").status, 403);
  client.source = "127.0.4.2";
  EXPECT_EQ(call(server.port(), client, "POST", base + "/create/AmfIpList", "[]").status, 200);
}

}  // namespace
