// The AMF simulator's pool commands and GUAMI option: each line gives the message an AMF of a
// pool sends, as the relay reads it; a bad line gives none and says why.
#include "pool_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/ngap_pool_reader.h"

namespace {

namespace pool = amf_sim::ngap_pool_messages;

// Each line goes through the simulator's command parser, and the bytes it yields through the
// relay's reader, so the two sides are checked against each other. All the lines share one self,
// which a command may change.
TEST(PoolCommands, EachLineGivesItsMessage) {
  pool::amf_description self;
  self.name = "amf-x";
  self.guamis = {{{0x00f110, 3, 700, 9}, "amf-y"}};
  self.capacity = 10;
  struct line_case {
    std::string line;
    uint8_t kind_byte;
    uint8_t procedure;
  };
  const line_case cases[] = {
      {"status", 0x00, 1},        {"overload-start 2 40", 0x00, 22}, {"overload-start - -", 0x00, 22},
      {"overload-stop", 0x00, 23}, {"config-update 77", 0x00, 0},     {"reset", 0x00, 20},
      {"reset 5 4294967295", 0x00, 20},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto message = amf_sim::command_message(c.line, self, error);
    ASSERT_TRUE(message) << error;
    const auto read = ngap::read_pool_message(message->data(), message->size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind_byte, c.kind_byte);
    EXPECT_EQ(read->procedure_code, c.procedure);
    if (c.procedure == 1) {
      ASSERT_EQ(read->unavailable.size(), 1u);
      EXPECT_TRUE(read->unavailable[0].id == (ngap::guami{0x00f110, 3, 700, 9}));
      EXPECT_EQ(read->unavailable[0].backup_amf_name, "amf-y");
    }
    if (c.line == "overload-start 2 40") {
      EXPECT_EQ(read->overload_start.action, 2);
      EXPECT_EQ(read->overload_start.reduction_percent, 40);
    }
    if (c.procedure == 0) {
      EXPECT_EQ(read->description.relative_capacity, 77);
    }
    // 4294967295 is the largest 32-bit id and must come through whole; the ids keep the order of
    // the line, so it is entry 1.
    if (c.line == "reset 5 4294967295") {
      ASSERT_TRUE(read->reset);
      ASSERT_EQ(read->reset->ues.size(), 2u);
      EXPECT_EQ(read->reset->ues[1].ran_ue_ngap_id, 4294967295u);
    }
  }
  // self started with capacity 10; the config-update line wrote 77 back through the reference.
  EXPECT_EQ(self.capacity, 77) << "config-update keeps the new capacity";
}

TEST(PoolCommands, RefusesBadLinesAndGuamis) {
  pool::amf_description self;
  // Among them are a word too many (status now), an argument too few (overload-start 1) and values
  // just outside their range: reductions of 0 and 100 percent, a capacity of 256.
  for (const char* line : {"", "drain", "status now", "overload-start 4 50", "overload-start - 0",
                                  "overload-start - 100", "overload-start 1", "config-update 256", "reset x"}) {
    SCOPED_TRACE(line);
    // Fresh for each line, so a text found in it comes from this call.
    std::string error;
    EXPECT_FALSE(amf_sim::command_message(line, self, error));
    EXPECT_FALSE(error.empty());
  }
  pool::served_guami guami;
  // The largest values of the 8-bit region, 10-bit set and 6-bit pointer; the refused list below
  // goes one past each with 256, 1024 and 64.
  ASSERT_TRUE(amf_sim::parse_guami("255:1023:63:backup", guami));
  EXPECT_EQ(guami.id.region, 255);
  EXPECT_EQ(guami.id.set, 1023);
  EXPECT_EQ(guami.id.pointer, 63);
  EXPECT_EQ(guami.backup_amf_name, "backup");
  // guami still holds "backup" from the parse above, so this also shows that leaving out the name
  // clears the old one.
  ASSERT_TRUE(amf_sim::parse_guami("0:0:0", guami));
  EXPECT_EQ(guami.backup_amf_name, "");
  // The name may be left out together with its colon, but "1:1:1:" with nothing after the colon is
  // refused, as is a fifth part.
  for (const char* text : {"1:1024:0", "1:1:64", "256:1:1", "1:1", "1:1:1:", "a:1:1", "1:1:1:b:c"}) {
    EXPECT_FALSE(amf_sim::parse_guami(text, guami)) << text;
  }
}

}  // namespace
