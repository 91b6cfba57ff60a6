// Feeds arbitrary bytes to the NGAP outer-layer reader: it must never read out of bounds,
// and an outline it returns must hold identities within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay/ngap_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end lands outside the allocation.
  std::vector<uint8_t> bytes(data, data + size);
  const auto outline = ngap::read_outline(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (outline && outline->amf_ue_ngap_id && *outline->amf_ue_ngap_id > ngap::amf_ue_ngap_id_max) std::abort();
  return 0;
}
