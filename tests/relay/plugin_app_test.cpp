/*
 * Runs gNB messages through `plugin_app` end to end and checks what reaches simulated AMF HTTP
 * servers, what is printed and logged, and what lands in the time stamp file. The fixture picks
 * the AMF list and rotation counter in the process-wide registry, starts the servers, then sends
 * one message per `uplink` call through a newly built app. Servers must start before the uplinks,
 * because the first one settles the port that the app is built with. The registry and the time
 * stamp stream outlive each test, so the fixture resets them. Separate tests cover the hex
 * encoder, the response callback and the state of the stream before anything opens it.
 */
#include "relay/plugin_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "amf_http_server.h"
#include "n2_transport/bstrlib.h"
#include "relay/amf_registry.h"
#include "support/test_env.h"
#include "utils/hex_codec.h"

namespace {

// The AMF peers: each on its own loopback address, all on the one port the first was given.
const char* const amf_a = "127.0.2.2";
const char* const amf_b = "127.0.2.3";
const char* const amf_c = "127.0.2.4";
const char* const amf_absent = "127.0.2.9";  // nothing listens there: connection refused

// Sets list and counter together. The counter is the position last used, and an uplink advances it
// before choosing, so -1 makes the next message take position 0.
void set_rotation(const std::vector<std::string>& addresses, int64_t counter) {
  amf_application::registry.TEST_set_rotation({addresses, counter});
}

// After an uplink this is the position that the message took, not the one the next will take.
int64_t rotation_counter() { return amf_application::registry.TEST_rotation().index; }

// Fails unless every fragment occurs in `text`, each after the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& fragments) {
  std::size_t from = 0;
  for (const std::string& fragment : fragments) {
    std::size_t at = text.find(fragment, from);
    // An ASSERT leaves only this helper, so the calling test goes on with its later checks.
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: \"" << fragment << "\" in:\n" << text;
    // Searching on from the end of the match keeps fragments from overlapping, and a fragment
    // listed twice has to occur twice.
    from = at + fragment.size();
  }
}

struct uplink_result {
  std::string out;  // what was printed on standard output
  std::string log;  // what was logged
};

// Servers and port belong to one test, since gtest builds a new fixture for each. The registry and
// the time stamp stream are shared by the whole process and have to be reset by hand.
class Uplink : public testing::Test {
 protected:
  void SetUp() override {
    set_rotation({}, -1);
    // Naming the file after the test keeps the stamps of one fixture test out of the file another
    // one compares in full.
    timestamp_path = test_env::private_folder() + "/" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".timestamps";
    test_env::timestamps().reopen(timestamp_path);
  }
  void TearDown() override { set_rotation({}, -1); }

  // The first call asks for port 0, which lets the system pick a free one; later calls reuse that
  // port on other addresses. It returns a value, so it has to use EXPECT: gtest's ASSERT macros
  // need a void function.
  amf_sim::amf_http_server& start_amf(const char* address, int status = 200) {
    amfs.push_back(std::make_unique<amf_sim::amf_http_server>(address, amf_port));
    amfs.back()->set_status(status);
    EXPECT_EQ(amfs.back()->start(), 0) << amfs.back()->error();
    amf_port = amfs.back()->port();
    return *amfs.back();
  }

  // The log mark and the stdout capture come before the app is built, so the result covers its
  // construction and connection too. Each call builds a new app, so the rotation can carry on
  // between messages only through the registry. Callers read the servers' requests right
  // afterwards and so rely on the exchange being over when `handle_receive` returns.
  uplink_result uplink(tagbstring* message, uint32_t assoc_id = 5, uint16_t stream = 1) {
    std::size_t mark = test_env::log_mark();
    testing::internal::CaptureStdout();
    amf_application::plugin_app app(amf_port);
    app.connect(test_env::uplink_links());
    app.handle_receive(message, assoc_id, stream, 2, 2);
    uplink_result result;
    // This also ends the capture. gtest allows one stdout capture at a time, so leaving it open
    // would abort the next uplink.
    result.out = testing::internal::GetCapturedStdout();
    result.log = test_env::log_since(mark);
    return result;
  }

  uplink_result uplink_bytes(const std::vector<uint8_t>& bytes, uint32_t assoc_id = 5, uint16_t stream = 1) {
    // The length is passed explicitly, so zero bytes inside the message survive. The bstring is a
    // copy owned here, and it is freed once the uplink has returned.
    bstring message = blk2bstr(bytes.data(), static_cast<int32_t>(bytes.size()));
    uplink_result result = uplink(message, assoc_id, stream);
    bdestroy(message);
    return result;
  }

  // The AMFs' address and port as the uplink writes them in its URLs.
  std::string host_of(const char* address) const { return std::string(address) + ":" + std::to_string(amf_port); }

  std::string timestamp_path;
  uint16_t amf_port = 0;  // 0 until the first AMF is given a free port
  // Held through pointers so that the references `start_amf` hands out stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<amf_sim::amf_http_server>> amfs;
};

TEST_F(Uplink, SendsOneExactPutAndLogsEveryStep) {
  amf_sim::amf_http_server& amf = start_amf(amf_a);
  set_rotation({amf_a}, -1);

  // The three bytes probe the encoding: 0x00 would end a C string, 0xff shows the letter case, and
  // 0x0a needs its leading zero. The last two arguments reappear as the end of the request path,
  // /5/1.
  uplink_result result = uplink_bytes({0x00, 0xff, 0x0a}, 5, 1);

  std::vector<amf_sim::http_request> requests = amf.requests();
  ASSERT_EQ(requests.size(), 1u);
  const amf_sim::http_request& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/namf-comm/v1/plugin_n2/5/1");
  EXPECT_EQ(put.body, "{\"n2_data\":\"00ff0a\"}");
  // `header` gives a null pointer for a header that was not sent, so presence is asserted before
  // the value is read.
  ASSERT_NE(put.header("host"), nullptr);
  EXPECT_EQ(*put.header("host"), host_of(amf_a));
  ASSERT_NE(put.header("content-type"), nullptr);
  EXPECT_EQ(*put.header("content-type"), "application/json");
  ASSERT_NE(put.header("content-length"), nullptr);
  EXPECT_EQ(*put.header("content-length"), std::to_string(put.body.size()));
  // The body has to go out at once with a plain Content-Length, neither waiting for a go-ahead nor
  // sent in chunks.
  EXPECT_EQ(put.header("expect"), nullptr);
  EXPECT_EQ(put.header("transfer-encoding"), nullptr);

  EXPECT_EQ(result.out, "使用http发送到amf\nn1sm buffer: 00ff0a\n");
  const std::string url = "http://" + host_of(amf_a) + "/namf-comm/v1/plugin_n2/5/1";
  // The buffer line is split in two because the address printed after 0x differs from run to run.
  // Its "ngapmsg length" counts hex digits, so 3 bytes give 6.
  expect_in_order(result.log, {
                                  "[plugin_sbi] [debug] Begining at time ",
                                  "[plugin_sbi] [debug] index 0\n",
                                  "[plugin_sbi] [debug] receive n2 from gnb then Send N2 message to AMF\n",
                                  "[sctp   ] [debug] [Assoc ID 5] Sending buffer 0x",
                                  " of 3 bytes on stream 1,ngapmsg length 6 \n",
                                  "[plugin_sbi] [debug] Send N2 message to AMF , AMF URL " + url + "\n",
                                  "[plugin_sbi] [debug] Send N2 message to AMF , msg body: \n {\"n2_data\":\"00ff0a\"}\n",
                                  "[plugin_sbi] [debug] Send NGAP message to AMF, response from AMF, HTTP Code: 200\n",
                                  "[plugin_sbi] [info ] sending successful when calling " + url + "\n",
                              });

  // The first message leaves exactly one time stamp line, the one it logged.
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(result.log, logged, std::regex("Begining at time (\\d+)\n")));
  EXPECT_EQ(test_env::read_file(timestamp_path), "time_stamp\t" + logged[1].str() + "\n");
}

TEST_F(Uplink, RotatesOverTheListAndFollowsItsReplacement) {
  start_amf(amf_a);
  start_amf(amf_b);
  start_amf(amf_c);
  // Must follow the order of the `start_amf` calls, since `amfs[k]` is reported as `names[k]`.
  const std::vector<std::string> names = {amf_a, amf_b, amf_c};

  // Which AMF received each uplink, in order.
  auto receivers_of = [&](int messages) {
    std::vector<std::string> receivers;
    for (int i = 0; i < messages; ++i) {
      // Request counts are compared around each single uplink. A message that reached two AMFs
      // would add two names and a lost one none, so either shows up as a wrong list.
      std::vector<std::size_t> before;
      for (auto& amf : amfs) before.push_back(amf->requests().size());
      uplink_bytes({0x01});
      for (std::size_t k = 0; k < amfs.size(); ++k) {
        if (amfs[k]->requests().size() > before[k]) receivers.push_back(names[k]);
      }
    }
    return receivers;
  };

  set_rotation({amf_a, amf_b, amf_c}, -1);
  EXPECT_EQ(receivers_of(6), (std::vector<std::string>{amf_a, amf_b, amf_c, amf_a, amf_b, amf_c}));

  // After four messages (counter 3) a two-address list: the fifth goes to position 4 mod 2.
  set_rotation({amf_a, amf_b, amf_c}, -1);
  EXPECT_EQ(receivers_of(4), (std::vector<std::string>{amf_a, amf_b, amf_c, amf_a}));
  {
    amf_application::registry.replace_amf_ip_list({amf_b, amf_c});
  }
  // Replacing the list keeps the counter: positions 4, 5 and 6 modulo 2 are 0, 1 and 0, which
  // gives b, c, b and leaves the counter at 6.
  EXPECT_EQ(receivers_of(3), (std::vector<std::string>{amf_b, amf_c, amf_b}));
  EXPECT_EQ(rotation_counter(), 6);

  // The rotation goes on unchanged past the largest 32-bit counter value.
  set_rotation({amf_a, amf_b, amf_c}, 2147483646);
  // The positions are 2147483647, 2147483648 and 2147483649, with remainders 1, 2 and 0. A 32-bit
  // signed counter could not hold the last two.
  EXPECT_EQ(receivers_of(3), (std::vector<std::string>{amf_b, amf_c, amf_a}));  // 2^31 - 1 mod 3 = 1
}

TEST_F(Uplink, EmptyListDropsTheMessageAfterTheTimeStamp) {
  amf_sim::amf_http_server& amf = start_amf(amf_a);  // running, but not in the list

  uplink_result result = uplink_bytes({0x00, 0xff, 0x0a}, 7, 2);

  EXPECT_TRUE(amf.requests().empty());
  // The dropped message still used up a position, taking the counter from -1 to 0.
  EXPECT_EQ(rotation_counter(), 0);
  expect_in_order(result.log, {
                                  "[plugin_sbi] [debug] index 0\n",
                                  "[plugin_sbi] [warn ] No AMF address in the list, dropping the message of 3 bytes "
                                  "from association 7, stream 2\n",
                              });
  // The drop happens before a URL is logged, while the printed text and the time stamp are the
  // same as for a forwarded message.
  EXPECT_EQ(result.log.find("AMF URL"), std::string::npos);
  EXPECT_EQ(result.out, "使用http发送到amf\nn1sm buffer: 00ff0a\n");
  std::string stamps = test_env::read_file(timestamp_path);
  EXPECT_TRUE(std::regex_match(stamps, std::regex("time_stamp\t\\d+\n"))) << stamps;

  // The next message, once there is a list, is forwarded as usual.
  set_rotation({amf_a}, rotation_counter());
  uplink_bytes({0x02});
  EXPECT_EQ(amf.requests().size(), 1u);
}

TEST_F(Uplink, MessagesWithoutBytesCarryTheEmptyHexText) {
  amf_sim::amf_http_server& amf = start_amf(amf_a);
  set_rotation({amf_a}, -1);

  tagbstring invalid{8, -1, nullptr};  // a negative length counts as no bytes
  bstring empty = blk2bstr("", 0);
  // A message without bytes is still forwarded, whether it is an empty bstring, a null pointer or
  // a negative length. Only `empty` was allocated by bstrlib and needs `bdestroy`; `invalid` lives
  // on the stack.
  tagbstring* const messages[] = {empty, nullptr, &invalid};
  for (tagbstring* message : messages) {
    uplink_result result = uplink(message, 9, 3);
    EXPECT_EQ(result.out, "使用http发送到amf\nn1sm buffer: \n");
    EXPECT_NE(result.log.find(" of 0 bytes on stream 3,ngapmsg length 0 \n"), std::string::npos) << result.log;
  }
  bdestroy(empty);

  std::vector<amf_sim::http_request> requests = amf.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const amf_sim::http_request& put : requests) {
    EXPECT_EQ(put.target, "/namf-comm/v1/plugin_n2/9/3");
    EXPECT_EQ(put.body, "{\"n2_data\":\"\"}");
    ASSERT_NE(put.header("content-length"), nullptr);
    // The JSON around the hex text is 14 characters long, so this is the shortest body the uplink
    // sends.
    EXPECT_EQ(*put.header("content-length"), "14");
  }
}

TEST_F(Uplink, TheLargestMessageGoesInOneRequestWithoutExpect) {
  amf_sim::amf_http_server& amf = start_amf(amf_a);
  set_rotation({amf_a}, -1);
  std::vector<uint8_t> bytes(10240);  // the most the receive path reads at once
  // 7 is odd, so the products modulo 256 run through every byte value, 40 times each over 10240
  // bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const std::string hex = hex_encode(bytes.data(), bytes.size());

  uplink_bytes(bytes);

  std::vector<amf_sim::http_request> requests = amf.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"n2_data\":\"" + hex + "\"}");
  EXPECT_EQ(requests[0].header("expect"), nullptr);  // whatever size the client starts asking at
  ASSERT_NE(requests[0].header("content-length"), nullptr);
  // 10240 bytes become 20480 hex digits, plus the 14 characters of JSON around them.
  EXPECT_EQ(*requests[0].header("content-length"), "20494");
}

TEST_F(Uplink, LogsTheOutcomeByStatus) {
  struct Case {
    const char* address;
    int status;              // the AMF's answer; 0: no AMF listens
    const char* info_line;   // the info line expected after the status line, or ""
  };
  const Case cases[] = {
      {amf_a, 200, "sending successful when calling "},
      {amf_b, 204, ""},
      {amf_c, 503, ""},
      {amf_absent, 0, "Cannot get response when calling "},
  };
  // All servers start before the first uplink, so the port is settled by then and the absent
  // address is tried on that same port.
  for (const Case& c : cases) {
    if (c.status != 0) start_amf(c.address, c.status);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    set_rotation({c.address}, -1);
    uplink_result result = uplink_bytes({0x2a}, 11, 4);
    const std::string url = "http://" + host_of(c.address) + "/namf-comm/v1/plugin_n2/11/4";
    // A failed connection is logged with HTTP code 0, which is why the table's 0 can be printed
    // here unchanged.
    const std::string status_line =
        "[plugin_sbi] [debug] Send NGAP message to AMF, response from AMF, HTTP Code: " + std::to_string(c.status) + "\n";
    if (*c.info_line != '\0') {
      expect_in_order(result.log, {status_line, std::string("[plugin_sbi] [info ] ") + c.info_line + url + "\n"});
    } else {
      // Neither 204 nor 503 gets an info line, so a 2xx answer other than 200 is not reported as
      // successful.
      expect_in_order(result.log, {status_line});
      EXPECT_EQ(result.log.find("[info ]"), std::string::npos) << result.log;
    }
  }
}

TEST_F(Uplink, TimeStampFileHoldsOneLinePerMessageAndIsEmptiedOnReopen) {
  start_amf(amf_a);
  set_rotation({amf_a}, -1);
  {
    // The inner scope closes this stream, so its text is on disk before `reopen` has to remove it.
    std::ofstream earlier(timestamp_path);
    earlier << "left from an earlier run\n";
  }
  test_env::timestamps().reopen(timestamp_path);
  EXPECT_EQ(test_env::read_file(timestamp_path), "");

  std::string expected;
  for (int i = 0; i < 3; ++i) {
    uplink_result result = uplink_bytes({0x10});
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(result.log, logged, std::regex("Begining at time (\\d+)\n")));
    // The expected text grows by the stamp taken from each log, so the file check also proves that
    // earlier lines are kept.
    expected += "time_stamp\t" + logged[1].str() + "\n";
    EXPECT_EQ(test_env::read_file(timestamp_path), expected);  // flushed after every line
  }

  // A path that cannot be opened drops the lines; forwarding goes on.
  test_env::timestamps().reopen(test_env::private_folder() + "/no/such/folder/stamps.txt");
  uplink_result result = uplink_bytes({0x10});
  EXPECT_NE(result.log.find("sending successful when calling"), std::string::npos);
}

// Programs that link the uplink (tests, tools) must not truncate the relay's time stamp file:
// only the relay's main opens it, once its configuration is read. A process of its own
// (the "threadsafe" style runs the binary anew) shows the stream as static setup leaves it:
// not open, and no failed attempt either.
TEST(TimeStampFileDeathTest, NothingOpensItBeforeTheRelayDoes) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child process can report only through its exit code. `is_open` alone would miss a failed
  // open, which sets the fail bit and makes `good()` false.
  EXPECT_EXIT(std::exit(!timestamp_plugin.is_open() && timestamp_plugin.good() ? 0 : 1), testing::ExitedWithCode(0),
              "");
}

TEST(HexEncoder, WritesLowerCaseDigitsAndEchoes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{0x00, 0xff, 0x0a}, "00ff0a"},
      {{}, ""},
      {{0x10, 0xab, 0xcd, 0xef, 0x09}, "10abcdef09"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the encoder replaces the output string instead of appending to
    // it.
    std::string out = "previous content";
    testing::internal::CaptureStdout();
    // `data()` of an empty vector may or may not be null, so null is passed explicitly to pin down
    // the case of a null pointer with length 0.
    amf_application::octet_stream_2_hex_stream(c.bytes.empty() ? nullptr : c.bytes.data(),
                                               static_cast<int32_t>(c.bytes.size()), out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n1sm buffer: " + c.text + "\n");
    EXPECT_EQ(out, c.text);
  }
}

TEST(HexEncoder, WriteCallbackTakesEveryByte) {
  std::string collected = "ab";
  char data[] = "cdef";
  // The byte count is the product of the two sizes, 2 * 2 = 4, which leaves out the terminating
  // zero of `data`. The bytes are appended to what was collected before.
  EXPECT_EQ(amf_application::callback(data, 2, 2, &collected), 4u);
  EXPECT_EQ(collected, "abcdef");
}

}  // namespace
