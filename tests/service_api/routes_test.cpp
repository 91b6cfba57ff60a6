// The service API over real HTTP on loopback: route matching, parameter conversion, the
// exception mapping, the size limit, and what the list, address-change, downlink and
// load-report routes do.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_frame/plugin_config.h"
#include "relay/amf_registry.h"
#include "service_api/api/PluginApi.h"
#include "service_api/api_test_support.h"
#include "support/test_env.h"

using api_test::http_answer;

namespace {

// No slot has reported: the next report starts a set of its own.
void clear_reported_slots() {
  // The whole load-report state is read, changed and written back, so members other than isall
  // keep their values. A report handled between the read and the write would be lost, so call this
  // only while no request is running.
  auto state = amf_application::registry.TEST_load_reports();
  state.isall.fill(false);
  amf_application::registry.TEST_set_load_reports(state);
}

using test_env::amf_list;
using test_env::set_amf_list;

const std::string base = org::openapitools::server::api::api_base_path;

// Takes the expected error text from the JSON library itself, so the cases need not spell out its
// wording. Text that does parse yields "(parses: ...)", which matches no error answer, so a case
// wrongly listed as malformed fails and shows the parsed value.
std::string parse_error_of(const std::string& body) {
  try {
    const nlohmann::json value = nlohmann::json::parse(body);
    return "(parses: " + value.dump() + ")";
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

// One server serves every test of the suite, and the registry behind it belongs to the whole
// process. A test therefore sets the registry state it depends on first and empties the address
// list afterwards if it filled it.
class ServiceApiRoutes : public testing::Test {
 protected:
  // Started without a downlink sender, so the PUT routes here decode and answer but send nothing.
  // The tests with a recording sender start servers of their own.
  static void SetUpTestSuite() { server = new api_test::running_server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static http_answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_test::request(server->port(), method, path, body);
  }
  static api_test::running_server* server;
};
api_test::running_server* ServiceApiRoutes::server = nullptr;

// The path and body are strings because cases join them at run time from the base path or the
// shared body. The answer is compared as a whole, so a trailing blank or newline counts.
struct answer_case {
  const char* method;
  std::string path;
  std::string body;
  int status;
  std::string answer;
};

}  // namespace

TEST_F(ServiceApiRoutes, AnswersEveryRouteAndFailureWithItsStatusAndTextAndNoContentType) {
  const std::string n2 = R"({"n2_data":"0a0b"})";
  // The association id stops at 4294967295 and the stream at 65535; one more gives 500. Trailing
  // text after a number is dropped ("1x" is 1), but "x" has no number to read. PUT on
  // create/AmfIpList fits the two-parameter route, so "create" fails to convert and gives 500,
  // whereas GET there gives 405. Hex digits are read in pairs and an odd last one is left out
  // unchecked: "0a0bz" passes, while "0a0g1" fails at position 3.
  const answer_case cases[] = {
      {"PUT", base + "/7/1", n2, 200, "n2 receive \n"},
      {"PUT", base + "/7/1x", n2, 200, "n2 receive \n"},
      {"PUT", base + "/4294967295/65535", n2, 200, "n2 receive \n"},
      {"PUT", base + "/7/65536", n2, 500, "Bad lexical cast"},
      {"PUT", base + "/x/1", n2, 500, "Bad lexical cast"},
      {"PUT", base + "/create/AmfIpList", "[]", 500, "Bad lexical cast"},
      {"PUT", base + "/7/1", R"({"n2_data":"0A0B"})", 200, "n2 receive \n"},
      {"PUT", base + "/7/1", R"({"n2_data":"0a0"})", 200, "n2 receive \n"},
      {"PUT", base + "/7/1", R"({"n2_data":""})", 200, "n2 receive \n"},
      {"PUT", base + "/7/1", "{}", 200, "n2 receive \n"},
      {"PUT", base + "/7/1", R"({"n2_data":"0g0b"})", 400,
       "n2_data holds a character that is not a hexadecimal digit at position 1"},
      {"PUT", base + "/7/1", R"({"n2_data":"0a0g1"})", 400,
       "n2_data holds a character that is not a hexadecimal digit at position 3"},
      {"PUT", base + "/7/1", R"({"n2_data":"0a0bz"})", 200, "n2 receive \n"},
      {"PUT", base + "/7/1", R"({"n2_data":12})", 400,
       "[json.exception.type_error.302] type must be string, but is number"},
      {"PUT", base + "/7/1", "[", 400, parse_error_of("[")},
      {"PUT", base + "/7/1", R"({"n2_data":"0a"} // note)", 400, parse_error_of(R"({"n2_data":"0a"} // note)")},
      {"PUT", base + "/7/1", R"({"n2_data":"0a"} {})", 400, parse_error_of(R"({"n2_data":"0a"} {})")},
      {"GET", base + "/modify/AMFIP/10.0.0.9/8080", "", 200, ""},
      {"GET", base + "/modify/AMFIP/10.0.0.9/4294967295", "", 200, ""},
      {"GET", base + "/modify/AMFIP/10.0.0.9/4294967296", "", 500, "Bad lexical cast"},
      {"POST", base + "/create/AmfIpList", "[]", 200, R"({"status":"True"})"},
      {"POST", base + "/create/AmfIpList", "/* none */ []", 400, parse_error_of("/* none */ []")},
      {"POST", base + "/1/algorithm/omf", "{", 400, parse_error_of("{")},
      {"POST", base + "/x/algorithm/omf", R"({"n2_data":""})", 500, "Bad lexical cast"},
      {"POST", base + "/1/algorithm/omf", R"({"n2_data":""} [])", 400, parse_error_of(R"({"n2_data":""} [])")},
      {"GET", base + "/create/AmfIpList", "", 405, "Method Not Allowed"},
      {"DELETE", base + "/7/1", "", 405, "Method Not Allowed"},
      {"GET", "/elsewhere", "", 404, "Could not find a matching route"},
      {"PUT", base + "/7", n2, 404, "Could not find a matching route"},
  };
  for (const answer_case& c : cases) {
    // Many cases share a path and differ only in the body, so a failure has to name all three
    // parts.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const http_answer answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // Holds for the JSON answers as well as for the plain text and the errors.
    EXPECT_FALSE(answer.has_header("Content-Type")) << answer.head;
  }
  // Only the list is emptied. The current AMF stays at the last address the modify cases set, so a
  // test that depends on it must set its own first.
  set_amf_list({});
}

TEST_F(ServiceApiRoutes, RequestsAboveTheSizeLimitAreRefusedBeforeAnyHandler) {
  // A list body padded with blanks so that the whole request has exactly `total` bytes.
  const auto list_request_of_size = [](size_t total) {
    // Measures the head by building a request with a known body. The head carries the body length
    // in decimal, so the sample needs as many digits as the real body: 10000 and about 32600 both
    // have five.
    const std::string head_of_ten_thousand = api_test::make_request("POST", base + "/create/AmfIpList",
                                                                    std::string(10000, ' '));
    const size_t head_size = head_of_ten_thousand.size() - 10000;
    // The 12 bytes are the 11 of the opening [{"ip":"A"} and the closing bracket. The total must
    // exceed the head by at least 12, or the unsigned subtraction wraps.
    const std::string body = R"([{"ip":"A"})" + std::string(total - head_size - 12, ' ') + "]";
    const std::string raw = api_test::make_request("POST", base + "/create/AmfIpList", body);
    // Guards the size arithmetic: a request one byte off would test the wrong side of the limit.
    // An ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(raw.size(), total);
    return raw;
  };

  set_amf_list({"Z"});
  const size_t mark = test_env::log_mark();
  // One byte above the limit of 32768, which counts the head and the body together.
  http_answer answer = api_test::send_raw(server->port(), list_request_of_size(32769));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Request exceeded maximum buffer size");
  EXPECT_FALSE(answer.has_header("Content-Type"));
  EXPECT_EQ(amf_list(), std::vector<std::string>{"Z"});  // the handler would have emptied it
  // The list handler logs the body it receives, so its absence shows that the handler was not
  // entered.
  EXPECT_EQ(test_env::log_since(mark).find("[{\"ip\":\"A\"}"), std::string::npos);

  // Exactly at the limit the same list is accepted, so the refusal above came from the size and
  // not from the padding.
  answer = api_test::send_raw(server->port(), list_request_of_size(32768));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"True"})");
  EXPECT_EQ(amf_list(), std::vector<std::string>{"A"});
  set_amf_list({});
}

TEST_F(ServiceApiRoutes, ListReplacementTakesTheWholeBodyOrChangesNothing) {
  struct list_case {
    const char* body;
    int status;
    std::vector<std::string> list_after;  // the list starts as {"Z"}
    const char* printed;                  // every address read, as it is read
  };
  // JSON objects are walked in key order, so "a" comes before "x" and the list becomes A, B
  // although B is written first. The body with "addr" prints A before it fails, yet the list stays
  // at Z: addresses are gathered first and put in place only after the whole body is read. Both
  // null and [] count as an empty list and clear it.
  const list_case cases[] = {
      {R"([{"ip":"10.0.0.1"},{"ip":"10.0.0.2"},{"ip":"10.0.0.1"}])", 200, {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
       "10.0.0.1\n10.0.0.2\n10.0.0.1\n"},
      {R"({"x":{"ip":"B"},"a":{"ip":"A"}})", 200, {"A", "B"}, "A\nB\n"},
      // Refused bodies: an element without "ip", and text that is not JSON.
      {R"([{"ip":"A"},{"addr":"B"}])", 400, {"Z"}, "A\n"},
      {"[", 400, {"Z"}, ""},
      {"[]", 200, {}, ""},
      {"null", 200, {}, ""},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.body);
    set_amf_list({"Z"});
    const size_t mark = test_env::log_mark();
    // The server runs in this process, so what its handler prints is caught here. Only one capture
    // may be open at a time, so it must be closed before the next case starts.
    testing::internal::CaptureStdout();
    const http_answer answer = call("POST", base + "/create/AmfIpList", c.body);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, R"({"status":"True"})");
    }
    EXPECT_EQ(amf_list(), c.list_after);
    // The body is logged as it arrived, for refused requests too.
    EXPECT_NE(test_env::log_since(mark).find(std::string("[debug] ") + c.body), std::string::npos);
  }
  set_amf_list({"Z"});
  // Two refused requests follow each other without a reset between them, and the list must still
  // be Z after both.
  EXPECT_EQ(call("POST", base + "/create/AmfIpList", R"([{"ip":"A"},{"addr":"B"}])").body,
            "[json.exception.out_of_range.403] key 'ip' not found");
  EXPECT_EQ(call("POST", base + "/create/AmfIpList", "[").body, parse_error_of("["));
  EXPECT_EQ(amf_list(), std::vector<std::string>{"Z"});
  set_amf_list({});
}

// An entry no uplink can reach is kept (callers rely on the 200) but named in a warning line;
// addresses of both families and host names pass without one.
TEST_F(ServiceApiRoutes, AListEntryThatIsNeitherAnAddressNorAHostNameIsKeptWithAWarning) {
  const size_t mark = test_env::log_mark();
  // The handler prints every address it reads; the capture only keeps them out of the test output.
  testing::internal::CaptureStdout();
  const http_answer answer = call("POST", base + "/create/AmfIpList",
                                  R"([{"ip":"::1"},{"ip":"[fd00::1]"},{"ip":"amf-1"},{"ip":"10.0.0.1,10.0.0.2"}])");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(amf_list(), (std::vector<std::string>{"::1", "[fd00::1]", "amf-1", "10.0.0.1,10.0.0.2"}));
  const std::string log = test_env::log_since(mark);
  // The comma-joined text is one entry, not two: it is neither split nor dropped, and the warning
  // quotes it whole.
  const std::string warning = "AMF list entry \"10.0.0.1,10.0.0.2\" is neither an IP address nor a host name";
  EXPECT_NE(log.find("[warn ] " + warning), std::string::npos) << log;
  // Looks for the quoted entry without a level, so a line about it at any level would fail the
  // test.
  EXPECT_EQ(log.find("AMF list entry \"::1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("AMF list entry \"amf-1\""), std::string::npos) << log;
  set_amf_list({});
}

TEST_F(ServiceApiRoutes, OnlyTheListRouteChangesTheListNotBodiesWithIpMembersOnOtherRoutes) {
  struct body_case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    std::string answer;
  };
  // None of these bodies has "n2_data", so each is read as an address list into the message's own
  // member. The first three still answer 200, and the registry's list must not follow.
  const body_case cases[] = {
      {"PUT", base + "/12345/0", R"([{"ip":"127.0.0.3"}])", 200, "n2 receive \n"},
      {"PUT", base + "/12345/0", R"({"x":{"ip":"127.0.0.3"}})", 200, "n2 receive \n"},
      {"POST", base + "/1/algorithm/omf", R"([{"ip":"127.0.0.3"}])", 200, "n2 receive \n"},
      // Read as an address list and refused part-way, as the reader always did: still 400.
      {"PUT", base + "/12345/0", R"([{"ip":"127.0.0.3"},{"addr":"B"}])", 400,
       "[json.exception.out_of_range.403] key 'ip' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    set_amf_list({"127.0.0.2"});
    const http_answer answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(amf_list(), std::vector<std::string>{"127.0.0.2"});
  }
  set_amf_list({});
}

TEST_F(ServiceApiRoutes, AddressChangeLogsTheOldAndNewAddressAndPort) {
  // Fixes the address that the first "old" line must show, whatever earlier tests left behind.
  amf_application::registry.set_current_amf("192.0.2.1", 7777);
  const size_t mark = test_env::log_mark();
  EXPECT_EQ(call("GET", base + "/modify/AMFIP/A/8080").status, 200);
  EXPECT_EQ(call("GET", base + "/modify/AMFIP/B/9090").status, 200);
  const std::string log = test_env::log_since(mark);

  // The "new" pair of the first change has to come back as the "old" pair of the second.
  const char* in_order[] = {
      "--modify amf ip--AmfIp = (A), AmfPort = (8080)", "old  amf_ip = (192.0.2.1), amf_port = (7777)",
      "new  amf_ip = (A), amf_port = (8080)",          "--modify amf ip--AmfIp = (B), AmfPort = (9090)",
      "old  amf_ip = (A), amf_port = (8080)",          "new  amf_ip = (B), amf_port = (9090)",
  };
  size_t at = 0;
  for (const char* line : in_order) {
    // Each search starts where the previous line was found, which is what enforces the order. The
    // start is not moved past the match, so this works only because no two expected lines are
    // equal.
    at = log.find(line, at);
    // Must stop the test here: with npos as the start, every later search would fail as well and
    // hide the first missing line.
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  const auto current = amf_application::registry.TEST_current_amf();
  EXPECT_EQ(current.first, "B");
  EXPECT_EQ(current.second, 9090u);

  // IPv6, bare or in brackets, is taken as written; the uplink URL brackets it.
  for (const std::string amf : {"::1", "[fd00::1]"}) {
    EXPECT_EQ(call("GET", base + "/modify/AMFIP/" + amf + "/8282").status, 200) << amf;
    EXPECT_EQ(amf_application::registry.TEST_current_amf().first, amf);
  }
}

TEST_F(ServiceApiRoutes, DownlinkLogsTheRequestAndAnUnsentMessageWithoutTransport) {
  size_t mark = test_env::log_mark();
  // Five hex digits decode to two bytes, but the logged "5byte" counts the characters of the text.
  // The answer is 200 even though nothing could be sent.
  EXPECT_EQ(call("PUT", base + "/7/1x", R"({"n2_data":"0a0b0"})").status, 200);
  std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("[info ] -n2trans-handler-Put!--assoc_id = (7), stream = (1)"), std::string::npos) << log;
  EXPECT_NE(log.find("[info ] amf data = (0a0b0-- 5byte)"), std::string::npos) << log;
  EXPECT_NE(log.find("message for assoc id (7), stream (1) not sent"), std::string::npos) << log;

  // A parameter that does not convert stops the handler before it logs.
  mark = test_env::log_mark();
  EXPECT_EQ(call("PUT", base + "/7/65536", R"({"n2_data":"0a"})").status, 500);
  log = test_env::log_since(mark);
  EXPECT_EQ(log.find("-n2trans-handler-Put!"), std::string::npos) << log;
}

TEST_F(ServiceApiRoutes, LoadReportsAreLoggedRecordedAndAnsweredByTheRoundsOutcome) {
  // A leftover slot would make the round complete early, and "Updated" would come before the
  // fourth report.
  clear_reported_slots();
  // The capability is passed as text and lands in the body unquoted, as a JSON number. The empty
  // "n2_data" is needed for the other members to be read at all.
  const auto report = [](const std::string& address, const std::string& capability) {
    return R"({"n2_data":"","ip_address":")" + address + R"(","current_message_queue_len":0,"capability":)" +
           capability + "}";
  };
  const size_t mark = test_env::log_mark();
  // The 3 in the path shows up in the log as amf-3. The slot follows from the address in the body:
  // the next three reports share id 1 and still fill three different slots.
  EXPECT_EQ(call("POST", base + "/3/algorithm/omf", report(plugin_cfg.omf_slot_address[0], "100")).body,
            "n2 receive \n");
  const std::string log = test_env::log_since(mark);
  const char* in_order[] = {"Receiving algorithm-omf info from amf-3", "ip address : 127.0.0.2",
                            "current message queue length : 0", "current capbility : 100.000000"};
  size_t at = 0;
  for (const char* line : in_order) {
    at = log.find(std::string("[debug] ") + line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }

  EXPECT_EQ(call("POST", base + "/1/algorithm/omf", report(plugin_cfg.omf_slot_address[1], "100")).body,
            "n2 receive \n");
  EXPECT_EQ(call("POST", base + "/1/algorithm/omf", report(plugin_cfg.omf_slot_address[2], "100")).body,
            "n2 receive \n");
  // The fourth slot completes the round, and only this answer changes to "Updated".
  EXPECT_EQ(call("POST", base + "/1/algorithm/omf", report(plugin_cfg.omf_slot_address[3], "100")).body,
            "Updated \n");

  // A capability below 1 abandons the round: answered like a recorded report.
  for (int slot = 0; slot < 4; ++slot) {
    // Slot 1 reports 0.5, so even the fourth report, which would otherwise complete the round,
    // gets the plain answer.
    const http_answer answer =
        call("POST", base + "/1/algorithm/omf", report(plugin_cfg.omf_slot_address[slot], slot == 1 ? "0.5" : "100"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "n2 receive \n");
  }

  // Without "n2_data" the report is read as an address list and fails on its first member.
  const http_answer unread = call("POST", base + "/1/algorithm/omf",
                                  R"({"ip_address":"127.0.0.2","current_message_queue_len":3,"capability":2.5})");
  EXPECT_EQ(unread.status, 400);
  // Members are visited in key order, so the first is "capability" and not "ip_address", which is
  // written first. Its value is a number, hence the wording of the error.
  EXPECT_EQ(unread.body, "[json.exception.type_error.304] cannot use at() with number");
  clear_reported_slots();
}

namespace {

// Takes the downlinks the routes hand to the N2 side, as the SCTP server would.
class recording_sender : public sctp::downlink_sender {
 public:
  struct sent {
    uint32_t assoc_id;
    uint16_t stream;
    std::string bytes;
  };
  // Runs on a server thread while the test waits for its answer. The bytes are copied with their
  // explicit length, so nothing refers to the payload after the call and zero bytes would survive.
  int send_downlink(uint32_t assoc_id, uint16_t stream, tagbstring** payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    const tagbstring* message = *payload;
    calls.push_back({assoc_id, stream, std::string(reinterpret_cast<const char*>(message->data), message->length)});
    return 0;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<sent> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  std::mutex mutex;
  std::vector<sent> calls;
};

}  // namespace

TEST(ServiceApiDownlinkSender, TheRouteHandsTheDecodedBytesToTheSenderItWasGiven) {
  struct {
    const char* path;
    const char* body;
    int status;
    // An empty "n2_data" still sends one message of zero bytes, while a refused body sends none:
    // {std::string()} and {} are different expectations.
    std::vector<std::string> sent;  // the bytes each send carried, on association 7, stream 3
  } const cases[] = {
      {"/7/3", R"({"n2_data":"0a0b"})", 200, {std::string("\x0a\x0b")}},
      {"/7/3", R"({"n2_data":"0a0b0"})", 200, {std::string("\x0a\x0b")}},  // the odd digit is left out
      {"/7/3", R"({"n2_data":""})", 200, {std::string()}},
      {"/7/3", R"({"n2_data":"0z"})", 400, {}},
      {"/7/3", R"({"n2_data":)", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Declared before the server, so it is destroyed after it and the server's pointer stays valid
    // throughout. A new pair for each case also starts the count of sends at zero.
    recording_sender sender;
    api_test::running_server server(&sender);
    EXPECT_EQ(api_test::request(server.port(), "PUT", base + c.path, c.body).status, c.status);
    // Read as soon as the answer is in, so the route has to hand over the message before it
    // answers.
    const auto taken = sender.taken();
    // Has to stop on a mismatch, since the loop indexes the expected list by the position of the
    // send.
    ASSERT_EQ(taken.size(), c.sent.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].assoc_id, 7u);
      EXPECT_EQ(taken[i].stream, 3u);
      EXPECT_EQ(taken[i].bytes, c.sent[i]);
    }
  }
}
