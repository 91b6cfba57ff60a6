// The simulators' own NGAP outline reader and hex text: they agree with the relay's reader and
// codec on every message the simulators build and on the recorded ones, cut short or whole,
// so that either one's fault shows as a disagreement.

#include "sim_ngap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "relay/ngap_reader.h"
#include "support/test_env.h"
#include "utils/hex_codec.h"

namespace {

namespace build = amf_sim::ngap_messages;

std::vector<uint8_t> recorded(const std::string& name) {
  std::ifstream file(test_env::data_path(name));
  std::stringstream text;
  text << file.rdbuf();
  return build::from_hex(text.str());
}

TEST(SimNgap, ReadsWhatTheRelaysReaderReadsOnEveryMessageAndEveryCut) {
  // The ids reach the top of their ranges, 4294967295 (2^32 - 1) for the RAN's and 1099511627775
  // (2^40 - 1) for the AMF's, and one message has an empty list of elements. The order matters:
  // the check after the loop picks entry 2.
  const std::vector<std::vector<uint8_t>> messages = {
      build::initial_ue_message(0),
      build::initial_ue_message(4294967295u),
      build::uplink_nas_transport(1099511627775ull, 7),
      build::downlink_nas_transport(300, 70000),
      build::ue_context_release_complete(5, 6),
      build::message(build::unsuccessful, 21, {}),
      recorded("ngsetup_request.hex"),
      recorded("ngsetup_response.hex"),
  };
  for (const auto& message : messages) {
    ASSERT_FALSE(message.empty());
    // A message of n bytes gives n + 1 comparisons, from nothing at all to the whole.
    for (std::size_t size = 0; size <= message.size(); ++size) {
      SCOPED_TRACE(build::to_hex(message) + " cut to " + std::to_string(size));
      const auto relay = ngap::read_outline(message.data(), size);
      const auto own = sim_ngap::read_outline(message.data(), size);
      // Both readers must accept or both refuse. Being an ASSERT, it also guards the reads through
      // relay below, as only own is tested there.
      ASSERT_EQ(own.has_value(), relay.has_value());
      if (!own) continue;
      // The two kinds are separate enum types, so they are compared by number, and their numbering
      // has to stay the same.
      EXPECT_EQ(static_cast<int>(own->kind), static_cast<int>(relay->kind));
      EXPECT_EQ(own->procedure_code, relay->procedure_code);
      EXPECT_EQ(own->ran_ue_ngap_id, relay->ran_ue_ngap_id);
      EXPECT_EQ(own->amf_ue_ngap_id, relay->amf_ue_ngap_id);
    }
  }
  // Agreement alone would not show a mistake both readers share, so the uplink message is also
  // held against the values it was built from.
  const auto whole = sim_ngap::read_outline(messages[2].data(), messages[2].size());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->is(sim_ngap::pdu_kind::initiating, sim_ngap::procedure_uplink_nas_transport));
  EXPECT_EQ(whole->amf_ue_ngap_id, 1099511627775ull);
  EXPECT_EQ(whole->ran_ue_ngap_id, 7u);
}

TEST(SimNgap, HexTextAgreesWithTheRelaysCodec) {
  struct {
    const char* text;
    bool pairs;
  } const cases[] = {{"", true}, {"00ff7E", true}, {"0a0", false}, {"0g", false}, {"zz", false}, {" 0a", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The starting text shows whether a refused input leaves the output alone, as the else branch
    // expects.
    std::string own = "untouched", relay;
    EXPECT_EQ(sim_ngap::from_hex(c.text, own), c.pairs);
    EXPECT_EQ(hex_decode(c.text, relay), c.pairs);
    if (c.pairs) {
      EXPECT_EQ(own, relay);
      // The encoders are compared with each other and not with c.text, whose "00ff7E" mixes upper
      // and lower case.
      EXPECT_EQ(sim_ngap::to_hex(reinterpret_cast<const uint8_t*>(own.data()), own.size()),
                hex_encode(reinterpret_cast<const uint8_t*>(relay.data()), relay.size()));
    } else {
      EXPECT_EQ(own, "untouched");
    }
  }
}

}  // namespace
