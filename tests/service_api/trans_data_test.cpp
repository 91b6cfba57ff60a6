// The message model's reader: which members it takes, how a body without "n2_data" fills the
// AMF address list, and which shapes fail with which library error.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/amf_registry.h"
#include "service_api/model/TransData.h"
#include "support/test_env.h"

using org::openapitools::server::model::TransData;

namespace {

using test_env::amf_list;
using test_env::set_amf_list;

// One body and the complete state expected after reading it. Failing cases state the members too,
// because a read that throws keeps what it had already taken.
struct reader_case {
  const char* body;
  const char* error;  // the exception's exact text, or nullptr when the read succeeds
  std::vector<std::string> addresses_read;  // in the reader's own list; the registry's never changes
  const char* printed;
  const char* n2_data;
  const char* ip_address;
  int64_t queue_len;
  double capability;
};

// The presence of "n2_data" decides how a body is read: with it the named members are taken,
// without it every element must hold an "ip". A list that fails at its second element keeps the
// first, {"A"}. Fractions of the queue length are cut toward zero, 7.9 to 7 and -7.9 to -7. The
// value 9223372036854775807 is the largest that fits; one more is refused, not wrapped. Booleans
// are not accepted as numbers.
const reader_case reader_cases[] = {
    {R"({"n2_data":"0a1b"})", nullptr, {}, "", "0a1b", "", 0, 0.0},
    {R"([{"ip":"A"},{"ip":"B"}])", nullptr, {"A", "B"}, "A\nB\n", "", "", 0, 0.0},
    {R"({"x":{"ip":"B"},"a":{"ip":"A"}})", nullptr, {"A", "B"}, "A\nB\n", "", "", 0, 0.0},
    {R"([{"ip":"A"},{"addr":"B"}])", "[json.exception.out_of_range.403] key 'ip' not found", {"A"}, "A\n", "", "",
     0, 0.0},
    {"null", nullptr, {}, "", "", "", 0, 0.0},
    {"[]", nullptr, {}, "", "", "", 0, 0.0},
    {"{}", nullptr, {}, "", "", "", 0, 0.0},
    {R"([{"ip":""},{"ip":"A"},{"ip":"A"}])", nullptr, {"", "A", "A"}, "\nA\nA\n", "", "", 0, 0.0},
    {R"("A")", "[json.exception.type_error.304] cannot use at() with string", {}, "", "", "", 0, 0.0},
    {R"([{"ip":5}])", "[json.exception.type_error.302] type must be string, but is number", {}, "", "", "", 0, 0.0},
    // A load report without "n2_data" is read as an address list and fails on "capability".
    {R"({"ip_address":"A","current_message_queue_len":3,"capability":2.5})",
     "[json.exception.type_error.304] cannot use at() with number", {}, "", "", "", 0, 0.0},
    {R"({"n2_data":"","ip_address":"A","current_message_queue_len":3,"capability":2.5})", nullptr, {},
     "capability_dukl\n", "", "A", 3, 2.5},
    {R"({"n2_data":12})", "[json.exception.type_error.302] type must be string, but is number", {}, "", "", "", 0,
     0.0},
    {R"({"n2_data":"","ip_address":5})", "[json.exception.type_error.302] type must be string, but is number", {},
     "", "", "", 0, 0.0},
    {R"({"n2_data":"","current_message_queue_len":7.9})", nullptr, {}, "", "", "", 7, 0.0},
    {R"({"n2_data":"","current_message_queue_len":-7.9})", nullptr, {}, "", "", "", -7, 0.0},
    {R"({"n2_data":"","current_message_queue_len":9223372036854775807})", nullptr, {}, "", "", "",
     9223372036854775807, 0.0},
    {R"({"n2_data":"","current_message_queue_len":true})",
     "[json.exception.type_error.302] type must be number, but is boolean", {}, "", "", "", 0, 0.0},
    {R"({"n2_data":"","current_message_queue_len":"3"})",
     "[json.exception.type_error.302] type must be number, but is string", {}, "", "", "", 0, 0.0},
    {R"({"n2_data":"","current_message_queue_len":9223372036854775808})",
     "[json.exception.out_of_range.406] current_message_queue_len does not fit a signed 64-bit integer", {}, "", "",
     "", 0, 0.0},
    {R"({"n2_data":"","current_message_queue_len":1e300})",
     "[json.exception.out_of_range.406] current_message_queue_len does not fit a signed 64-bit integer", {}, "", "",
     "", 0, 0.0},
    {R"({"n2_data":"","capability":false})", "[json.exception.type_error.302] type must be number, but is boolean",
     {}, "", "", "", 0, 0.0},
};

}  // namespace

TEST(TransDataReader, TakesMembersAndReadsTheAddressListApartAsTheBodyShapeSays) {
  for (const reader_case& c : reader_cases) {
    SCOPED_TRACE(c.body);
    set_amf_list({"Z"});
    // A new object for each case, so a member the body does not set must show its default and not
    // a value from the case before.
    TransData data;
    std::string error;
    testing::internal::CaptureStdout();
    try {
      // Reads into an existing object instead of converting to a new one, so that what was filled
      // before an exception can still be checked.
      from_json(nlohmann::json::parse(c.body), data);
    } catch (const nlohmann::json::exception& e) {
      error = e.what();
    }
    // Placed after the catch, so the capture is closed for failing bodies too; one left open would
    // break the next case.
    const std::string printed = testing::internal::GetCapturedStdout();

    // The error text stays empty when nothing was thrown, so a null expectation is compared as an
    // empty string.
    EXPECT_EQ(error, c.error ? c.error : "");
    EXPECT_EQ(data.amf_ip_list, c.addresses_read);
    EXPECT_EQ(amf_list(), std::vector<std::string>{"Z"});  // only the list route replaces it
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(data.n2_data, c.n2_data);
    EXPECT_EQ(data.get_amf_data(), c.n2_data);
    EXPECT_EQ(data.ip_address, c.ip_address);
    EXPECT_EQ(data.current_message_queue_len, c.queue_len);
    // Exact comparison of doubles works because 0.0 and 2.5 have exact binary forms; a case with
    // 0.1 would depend on rounding.
    EXPECT_EQ(data.capability, c.capability);
  }
  set_amf_list({});
}

TEST(TransDataWriter, WritesOnlyTheHexText) {
  TransData data;
  // Every member set here differs from its default, so one that was written by mistake would show
  // in the output. Writing is therefore not the inverse of reading: the address, queue length and
  // capability are lost.
  data.n2_data = "0a0b";
  data.ip_address = "A";
  data.current_message_queue_len = 3;
  data.capability = 2.5;
  EXPECT_EQ(nlohmann::json(data).dump(), R"({"n2_data":"0a0b"})");
}
