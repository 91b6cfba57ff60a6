/*
 * Reads the outline of NGAP messages: kind, procedure code and the two UE identities where
 * present. A table of captured, hand-written and built messages gives the expected outline of each
 * one, and the same table is then cut short or lengthened byte by byte to show that only a
 * complete message is accepted. A further list holds messages whose inner lengths, counts or
 * choices are wrong.
 */
#include "relay/ngap_reader.h"

#include <gtest/gtest.h>


#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ngap_messages.h"
#include "support/test_env.h"

namespace {

using ngap::pdu_kind;
using amf_sim::ngap_messages::bytes;
using amf_sim::ngap_messages::from_hex;
using amf_sim::ngap_messages::message;
using amf_sim::ngap_messages::nas_pdu;
namespace build = amf_sim::ngap_messages;

bytes data_file(const std::string& name) { return from_hex(test_env::read_file(test_env::data_path(name))); }

build::protocol_ie ran_id(uint32_t id) { return build::ran_ue_ngap_id(id); }
build::protocol_ie amf_id(uint64_t id) { return build::amf_ue_ngap_id(id); }

struct readable_case {
  const char* name;
  bytes pdu;
  pdu_kind kind;
  uint8_t procedure;
  // Empty means that the message carries no such ID, which is different from an ID of 0; both
  // occur in the table.
  std::optional<uint32_t> ran;
  std::optional<uint64_t> amf;
};

// The hand-written identities show how the size is packed ahead of the value. In 50 0a0b0c the
// first byte is 01 010 000 in bits: choice 1 is the AMF ID alone, and 2 stands for three octets,
// as sizes count from 1. In the wide pair, 08 is 00 0 0 100 0: choice 0 is the pair, two flags are
// clear, and 4 stands for five octets; c0 then gives the RAN ID four.
std::vector<readable_case> readable_cases() {
  return {
      {"real NGSetupRequest", data_file("ngsetup_request.hex"), pdu_kind::initiating, 21, {}, {}},
      {"real NGSetupResponse", data_file("ngsetup_response.hex"), pdu_kind::successful, 21, {}, {}},
      // Written out by hand: InitialUEMessage with RAN-UE-NGAP-ID 1, a NAS-PDU of 3 bytes and
      // an RRC establishment cause.
      {"InitialUEMessage by hand",
       from_hex("000f4016 000003 005500020001 00260004037e0041 005a400118"), pdu_kind::initiating, 15, 1u, {}},
      // DownlinkNASTransport: AMF-UE-NGAP-ID 1, RAN-UE-NGAP-ID 1, a NAS-PDU of 3 bytes.
      {"DownlinkNASTransport by hand",
       from_hex("00044017 000003 000a00020001 005500020001 00260004037e005b"), pdu_kind::initiating, 4, 1u, 1u},
      // UEContextReleaseCommand: the UE-NGAP-IDs pair (AMF 1, RAN 1) and a cause.
      {"UEContextReleaseCommand pair by hand",
       from_hex("00290011000002 0072000400010001 000f40020500"), pdu_kind::initiating, 41, 1u, 1u},
      // The same with the AMF-UE-NGAP-ID alone (3 octets: 0x0a0b0c).
      {"UEContextReleaseCommand AMF alone by hand",
       from_hex("00290011 000002 00720004500a0b0c 000f40020500"), pdu_kind::initiating, 41, {}, 0x0a0b0cu},
      {"UEContextReleaseCommand wide pair by hand",
       from_hex("00290018 000002 0072000b08ffffffffffc0ffffffff 000f40020500"), pdu_kind::initiating, 41,
       0xffffffffu, ngap::amf_ue_ngap_id_max},
      {"InitialUEMessage RAN 0", message(0x00, 15, {ran_id(0), nas_pdu(3)}), pdu_kind::initiating, 15, 0u, {}},
      {"InitialUEMessage RAN 2^32-1", message(0x00, 15, {ran_id(0xffffffffu), nas_pdu(3)}), pdu_kind::initiating, 15,
       0xffffffffu, {}},
      {"UplinkNASTransport two-byte length", message(0x00, 46, {amf_id(300), ran_id(70000), nas_pdu(400)}),
       pdu_kind::initiating, 46, 70000u, 300u},
      {"UplinkNASTransport AMF 2^40-1", message(0x00, 46, {amf_id(ngap::amf_ue_ngap_id_max), ran_id(5), nas_pdu(2)}),
       pdu_kind::initiating, 46, 5u, ngap::amf_ue_ngap_id_max},
      {"UEContextReleaseComplete", message(0x20, 41, {amf_id(0x123456), ran_id(0x1234)}), pdu_kind::successful, 41,
       0x1234u, 0x123456u},
      {"InitialContextSetupFailure", message(0x40, 14, {amf_id(7), ran_id(8)}), pdu_kind::unsuccessful, 14, 8u, 7u},
      {"no IEs", message(0x00, 9, {}), pdu_kind::initiating, 9, {}, {}},
  };
}

TEST(NgapReader, ReadsKindProcedureAndIdentitiesOfRealAndBuiltMessages) {
  for (const readable_case& c : readable_cases()) {
    SCOPED_TRACE(c.name);
    const auto read = ngap::read_outline(c.pdu.data(), c.pdu.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->procedure_code, c.procedure);
    // Compares optionals, so an ID that is reported but not expected fails just like a missing or
    // wrong one.
    EXPECT_EQ(read->ran_ue_ngap_id, c.ran);
    EXPECT_EQ(read->amf_ue_ngap_id, c.amf);
  }
}

// Every proper prefix of every readable message, and every message with one byte more, has
// no outline; each prefix is copied to a buffer of its own size so that ASan sees any read
// past it.
TEST(NgapReader, EveryTruncationAndEveryExtraByteIsUnreadable) {
  for (const readable_case& c : readable_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size < c.pdu.size(); ++size) {
      const bytes prefix(c.pdu.begin(), c.pdu.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_FALSE(ngap::read_outline(prefix.empty() ? nullptr : prefix.data(), prefix.size()).has_value())
          << "prefix of " << size << " bytes";
    }
    bytes longer = c.pdu;
    // The lengths inside still describe the original message, so the added byte is left over after
    // a complete read and must not be ignored.
    longer.push_back(0x00);
    EXPECT_FALSE(ngap::read_outline(longer.data(), longer.size()).has_value());
  }
}

TEST(NgapReader, RefusesWhatItCannotReadWhole) {
  // In the two RAN-UE-NGAP-ID size cases the message and IE lengths agree, and only the packed
  // size is wrong: 80 starts with bits 10, meaning three octets where two follow, while 00 means
  // one octet where two follow. For the AMF ID, a0 starts with 101, meaning six octets, one more
  // than 40 bits need.
  const std::vector<std::pair<const char*, bytes>> cases = {
      {"choice extension", from_hex("6015000300 0000")},
      {"not a choice of NGAP", from_hex("8015000300 0000")},
      {"fragmented length", from_hex("001500c003 000000")},
      {"message extension bit", from_hex("00150003 800000")},
      {"more IEs announced than present", from_hex("000f4009 000002 005500020001")},
      {"IE longer than the message", from_hex("000f4009 000001 005500090001")},
      {"RAN-UE-NGAP-ID shorter than its size says", from_hex("000f400a 000001 00550003800102")},
      {"RAN-UE-NGAP-ID longer than its size says", from_hex("000f400a 000001 00550003000102")},
      {"RAN-UE-NGAP-ID with an empty value", from_hex("000f4007 000001 00550000")},
      {"AMF-UE-NGAP-ID of six octets", from_hex("0004400e 000001 000a0007a0010203040506")},
      {"RAN-UE-NGAP-ID given twice", from_hex("000f400f 000002 005500020001 005500020002")},
      {"UE-NGAP-IDs with its extension choice", from_hex("0029000a 000001 00720003800102")},
      {"UE-NGAP-IDs pair with extensions present", from_hex("0029000c 000001 007200051001000100")},
  };
  for (const auto& [name, pdu] : cases) {
    SCOPED_TRACE(name);
    // The refusal is total: even where the kind and procedure code could be read, no partial
    // outline comes back.
    EXPECT_FALSE(ngap::read_outline(pdu.data(), pdu.size()).has_value());
  }
}

}  // namespace
