/*
 * Decodes NGAP messages about an AMF pool (setup, configuration, overload, reset, first UE
 * message) and checks the fields that come out. One table pairs each message with a check of its
 * content: the first test runs the checks, the second damages the same messages piece by piece and
 * expects every result to be refused. Malformed values written as hex and a message without pool
 * content complete the picture. A message added to the table is therefore tested both for reading
 * and for refusal.
 */
#include "relay/ngap_pool_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "ngap_pool_messages.h"
#include "support/test_env.h"

namespace {

using amf_sim::ngap_messages::bytes;
using amf_sim::ngap_messages::from_hex;
using amf_sim::ngap_messages::protocol_ie;
namespace build = amf_sim::ngap_messages;
namespace pool = amf_sim::ngap_pool_messages;

std::string long_name(std::size_t size) { return std::string(size, 'a') + ""; }

// Puts fields at the ends of their ranges: region, set and pointer are 0 in the first GUAMI and
// 255, 1023 and 63 in the second, the largest values of 8, 10 and 6 bits. The slices mix entries
// with and without the optional second part, so the reader has to follow the presence bit of each
// one.
pool::amf_description wide_amf() {
  pool::amf_description amf;
  amf.name = long_name(150);  // two-byte lengths all the way out
  amf.guamis = {{{0x00f110, 0, 0, 0}, ""},
                {{0x21f354, 255, 1023, 63}, "backup-of-the-last"},
                {{0x00f110, 7, 1, 1}, long_name(1)}};
  amf.capacity = 0;
  amf.slices = {{1, {}}, {2, 0xffffff}, {255, 0}, {3, {}}};
  return amf;
}

struct readable_case {
  const char* name;
  bytes pdu;
  // A failed ASSERT in here returns from this function only, so the loop over the table goes on
  // with the next message.
  std::function<void(const ngap::pool_message&)> check;
};

std::vector<readable_case> readable_cases() {
  return {
      {"real NGSetupResponse", from_hex(test_env::read_file(test_env::data_path("ngsetup_response.hex"))),
       [](const ngap::pool_message& m) {
         EXPECT_EQ(m.description.name, "test-amf");
         ASSERT_TRUE(m.description.guamis);
         ASSERT_EQ(m.description.guamis->size(), 1u);
         EXPECT_TRUE((*m.description.guamis)[0].id == (ngap::guami{0x00f110, 1, 1, 0}));
         EXPECT_FALSE((*m.description.guamis)[0].backup_amf_name);
         EXPECT_EQ(m.description.relative_capacity, 255);
         ASSERT_TRUE(m.description.plmns);
         EXPECT_TRUE(*m.description.plmns == (std::vector<ngap::plmn_slices>{{0x00f110, {{1, {}}}}}));
       }},
      {"NGSetupResponse with edge values", pool::ng_setup_response(wide_amf()),
       [](const ngap::pool_message& m) {
         EXPECT_EQ(m.description.name, long_name(150));
         ASSERT_TRUE(m.description.guamis);
         const auto& g = *m.description.guamis;
         ASSERT_EQ(g.size(), 3u);
         EXPECT_TRUE(g[0].id == (ngap::guami{0x00f110, 0, 0, 0}));
         EXPECT_TRUE(g[1].id == (ngap::guami{0x21f354, 255, 1023, 63}));
         EXPECT_EQ(g[1].backup_amf_name, "backup-of-the-last");
         EXPECT_EQ(g[2].backup_amf_name, "a");
         EXPECT_EQ(m.description.relative_capacity, 0);
         ASSERT_TRUE(m.description.plmns);
         EXPECT_TRUE(*m.description.plmns ==
                     (std::vector<ngap::plmn_slices>{{0x00f110, {{1, {}}, {2, 0xffffff}, {255, 0}, {3, {}}}}}));
       }},
      {"AMFConfigurationUpdate", pool::amf_configuration_update(wide_amf()),
       [](const ngap::pool_message& m) {
         EXPECT_EQ(m.procedure_code, ngap::procedure_amf_configuration_update);
         ASSERT_TRUE(m.description.guamis);
         EXPECT_EQ(m.description.guamis->size(), 3u);
       }},
      {"AMFStatusIndication", pool::amf_status_indication({{{0x00f110, 1, 1023, 63}, "b"}, {{0x00f110, 1, 0, 0}, ""}}),
       [](const ngap::pool_message& m) {
         ASSERT_EQ(m.unavailable.size(), 2u);
         EXPECT_TRUE(m.unavailable[0].id == (ngap::guami{0x00f110, 1, 1023, 63}));
         EXPECT_EQ(m.unavailable[0].backup_amf_name, "b");
         EXPECT_TRUE(m.unavailable[1].id == (ngap::guami{0x00f110, 1, 0, 0}));
       }},
      {"OverloadStart action and 99 %", pool::overload_start(3, 99),
       [](const ngap::pool_message& m) {
         EXPECT_EQ(m.overload_start.action, 3);
         EXPECT_EQ(m.overload_start.reduction_percent, 99);
       }},
      {"OverloadStart 1 % alone", pool::overload_start({}, 1),
       [](const ngap::pool_message& m) {
         // Only the percentage was sent, so the action must read as absent.
         EXPECT_FALSE(m.overload_start.action);
         EXPECT_EQ(m.overload_start.reduction_percent, 1);
       }},
      {"OverloadStop", pool::overload_stop(),
       [](const ngap::pool_message& m) { EXPECT_EQ(m.procedure_code, ngap::procedure_overload_stop); }},
      {"NG Reset of the interface", pool::ng_reset({}),
       [](const ngap::pool_message& m) {
         ASSERT_TRUE(m.reset);
         EXPECT_TRUE(m.reset->whole_interface);
       }},
      {"NG Reset of some UEs", pool::ng_reset({{(uint64_t{1} << 40) - 1, 0}, {{}, 0xffffffffu}, {7, {}}, {{}, {}}}),
       [](const ngap::pool_message& m) {
         ASSERT_TRUE(m.reset);
         // The last of the four items names neither ID; it must still keep its place in the list.
         ASSERT_EQ(m.reset->ues.size(), 4u);
         // 2^40 - 1 is the largest AMF-UE-NGAP-ID. The shift is done on a uint64_t because 40
         // places are too many for a 32-bit int.
         EXPECT_EQ(m.reset->ues[0].amf_ue_ngap_id, (uint64_t{1} << 40) - 1);
         EXPECT_EQ(m.reset->ues[0].ran_ue_ngap_id, 0u);
         EXPECT_EQ(m.reset->ues[1].ran_ue_ngap_id, 0xffffffffu);
         EXPECT_FALSE(m.reset->ues[1].amf_ue_ngap_id);
         EXPECT_EQ(m.reset->ues[2].amf_ue_ngap_id, 7u);
         EXPECT_FALSE(m.reset->ues[3].amf_ue_ngap_id || m.reset->ues[3].ran_ue_ngap_id);
       }},
      {"InitialUEMessage set 1023 pointer 63", pool::initial_ue_message(1, pool::s_tmsi{1023, 63, 0xffffffff}, {}),
       [](const ngap::pool_message& m) {
         ASSERT_TRUE(m.tmsi);
         EXPECT_EQ(m.tmsi->set, 1023);
         EXPECT_EQ(m.tmsi->pointer, 63);
         EXPECT_EQ(m.tmsi->tmsi, 0xffffffffu);
         EXPECT_FALSE(m.amf_set_id);
       }},
      {"InitialUEMessage set 0 pointer 0, AMF Set 1023", pool::initial_ue_message(1, pool::s_tmsi{0, 0, 0}, 1023),
       [](const ngap::pool_message& m) {
         ASSERT_TRUE(m.tmsi);
         EXPECT_EQ(m.tmsi->set, 0);
         EXPECT_EQ(m.tmsi->pointer, 0);
         EXPECT_EQ(m.amf_set_id, 1023);
       }},
      {"InitialUEMessage AMF Set 0 alone", pool::initial_ue_message(1, {}, 0),
       [](const ngap::pool_message& m) {
         EXPECT_FALSE(m.tmsi);
         // Set 0 is a real value and has to be reported, here without any 5G-S-TMSI beside it.
         EXPECT_EQ(m.amf_set_id, 0);
       }},
  };
}

TEST(NgapPoolReader, ReadsRealAndBuiltMessages) {
  for (const readable_case& c : readable_cases()) {
    SCOPED_TRACE(c.name);
    const auto read = ngap::read_pool_message(c.pdu.data(), c.pdu.size());
    // Stops the whole test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(read.has_value());
    c.check(*read);
  }
}

// Splits a built message into its IEs, so that each one can be cut and wrapped again whole.
std::vector<protocol_ie> ies_of(const bytes& pdu) {
  std::vector<protocol_ie> ies;
  // The first three bytes are the message kind, the procedure code and the criticality; the length
  // starts at the fourth. Its high bit marks a two-byte length, which moves the content from
  // offset 4 to 5. Nothing here checks bounds, so the input must be a complete message.
  std::size_t at = pdu[3] & 0x80 ? 5 : 4;
  // The content opens with one preamble byte, then the number of IEs in two bytes, high byte
  // first.
  const std::size_t count = static_cast<std::size_t>(pdu[at + 1] << 8 | pdu[at + 2]);
  at += 3;
  for (std::size_t i = 0; i < count; ++i) {
    const uint16_t id = static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
    std::size_t length = pdu[at + 3];
    // Steps over the two-byte id, the criticality and the first length byte, so that a second
    // length byte, if there is one, is next.
    at += 4;
    // A two-byte length keeps its upper six bits in the first byte: 81 2c gives (0x01 << 8) | 0x2c
    // = 300.
    if (length & 0x80) length = (length & 0x3f) << 8 | pdu[at++];
    ies.push_back({id, bytes(pdu.begin() + static_cast<std::ptrdiff_t>(at),
                             pdu.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return ies;
}

// Lists the IEs for which damage must lead to refusal; the truncation test leaves others alone. If
// the reader starts to read another IE, its id belongs here too, or cuts in it go untested.
bool is_read_ie(uint16_t id) {
  for (uint16_t read : {1, 3, 9, 2, 26, 80, 86, 88, 96, 120}) {
    if (id == read) return true;
  }
  return false;
}

// Every proper prefix of the message, every prefix of each IE the reader reads (in an outer
// layer made whole again), and each of those IEs with one byte more are not understood.
TEST(NgapPoolReader, EveryTruncationAndEveryExtraByteIsNotUnderstood) {
  for (const readable_case& c : readable_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size < c.pdu.size(); ++size) {
      const bytes prefix(c.pdu.begin(), c.pdu.begin() + static_cast<std::ptrdiff_t>(size));
      // The empty prefix is passed as a null pointer with size 0, which the reader must refuse
      // without touching it.
      EXPECT_FALSE(ngap::read_pool_message(prefix.empty() ? nullptr : prefix.data(), prefix.size()))
          << "prefix of " << size << " bytes";
    }
    bytes longer = c.pdu;
    longer.push_back(0x00);
    EXPECT_FALSE(ngap::read_pool_message(longer.data(), longer.size()));

    const std::vector<protocol_ie> ies = ies_of(c.pdu);
    // Shows that splitting and rebuilding lose no bytes. Without this, the refusals below could
    // come from a bad rebuild and not from the damage under test.
    ASSERT_EQ(build::message(c.pdu[0], c.pdu[1], ies).size(), c.pdu.size());
    for (std::size_t i = 0; i < ies.size(); ++i) {
      if (!is_read_ie(ies[i].id)) continue;
      std::vector<protocol_ie> cut = ies;
      for (std::size_t size = 0; size < ies[i].value.size(); ++size) {
        // Only this one IE changes, and it is filled afresh from the intact copy each time. The
        // rebuilt message gets lengths that fit the shorter value, so the refusal has to come from
        // reading the IE itself.
        cut[i].value.assign(ies[i].value.begin(), ies[i].value.begin() + static_cast<std::ptrdiff_t>(size));
        const bytes pdu = build::message(c.pdu[0], c.pdu[1], cut);
        EXPECT_FALSE(ngap::read_pool_message(pdu.data(), pdu.size())) << "IE " << ies[i].id << " cut to " << size;
      }
      cut[i].value = ies[i].value;
      cut[i].value.push_back(0x00);
      const bytes pdu = build::message(c.pdu[0], c.pdu[1], cut);
      EXPECT_FALSE(ngap::read_pool_message(pdu.data(), pdu.size())) << "IE " << ies[i].id << " with a byte more";
      // The IE is made whole again before a second copy is added at the end. Both copies are valid
      // and equal, so the repetition alone must cause the refusal.
      cut[i] = ies[i];
      cut.push_back(ies[i]);
      const bytes twice = build::message(c.pdu[0], c.pdu[1], cut);
      EXPECT_FALSE(ngap::read_pool_message(twice.data(), twice.size())) << "IE " << ies[i].id << " twice";
    }
  }
}

TEST(NgapPoolReader, RefusesExtensionsAndOutOfRangeValues) {
  const auto initiating = build::initiating;
  // Each entry has one thing wrong at bit level. For the reduction, c6 starts with the seven bits
  // 1100011, which is 99 above the minimum of 1 and so 100, over the limit of 99. For the PLMN
  // list, c0 starts with 1100, which is 12 above the minimum of 1 and so 13 entries. In the
  // 5G-S-TMSI, two flag bits, 10 bits of set and 6 of pointer fill 18 bits; 00 00 01 sets the last
  // of the six padding bits that follow.
  const std::vector<std::pair<const char*, bytes>> cases = {
      {"5G-S-TMSI extension bit", build::message(initiating, 15, {{26, from_hex("80000000000000")}})},
      {"5G-S-TMSI IE extensions", build::message(initiating, 15, {{26, from_hex("40000000000000")}})},
      {"5G-S-TMSI non-zero padding", build::message(initiating, 15, {{26, from_hex("00000100000000")}})},
      {"AMFName of an extended size", build::message(0x20, 21, {{1, from_hex("8000 61")}})},
      {"GUAMI item extension", build::message(0x20, 21, {{96, from_hex("00 80 00f110 010040")}})},
      {"GUAMI extension", build::message(0x20, 21, {{96, from_hex("00 10 00f110 010040")}})},
      {"more than 12 PLMNs", build::message(0x20, 21, {{80, from_hex("c0")}})},
      {"S-NSSAI extensions", build::message(0x20, 21, {{80, from_hex("00 00f110 0000 0c08")}})},
      {"reduction of 100 %", build::message(initiating, 22, {{9, from_hex("c6")}})},
      {"OverloadResponse extension choice", build::message(initiating, 22, {{2, from_hex("80")}})},
      {"ResetType extension choice", build::message(initiating, 20, {{88, from_hex("80")}})},
      {"ResetAll extension", build::message(initiating, 20, {{88, from_hex("20")}})},
      {"reset UE of an AMF-UE-NGAP-ID of six octets",
       build::message(initiating, 20, {{88, from_hex("40 0000 4a 010203040506")}})},
      {"choice extension", from_hex("6015000300 0000")},
  };
  for (const auto& [name, pdu] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ngap::read_pool_message(pdu.data(), pdu.size()));
  }
}

// A message without pool content is no error: the read succeeds with procedure code 46 and the
// optional parts stay empty. A caller must therefore look at the parts it needs and not take
// success as a sign that they are there.
TEST(NgapPoolReader, OtherMessagesGiveTheirKindAndProcedureAlone) {
  const bytes uplink = build::uplink_nas_transport(1, 2);
  const auto read = ngap::read_pool_message(uplink.data(), uplink.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->procedure_code, 46);
  EXPECT_FALSE(read->tmsi || read->reset || read->description.guamis);
}

}  // namespace
