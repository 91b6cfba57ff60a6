// Feeds arbitrary bytes to the pool's NGAP reader: it must never read out of bounds, and what
// it returns must hold values within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay/ngap_pool_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past the end lands outside the allocation.
  std::vector<uint8_t> bytes(data, data + size);
  const auto read = ngap::read_pool_message(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (!read) return 0;
  if (read->tmsi && (read->tmsi->set > 1023 || read->tmsi->pointer > 63)) std::abort();
  if (read->amf_set_id && *read->amf_set_id > 1023) std::abort();
  if (read->overload_start.reduction_percent &&
      (*read->overload_start.reduction_percent < 1 || *read->overload_start.reduction_percent > 99)) {
    std::abort();
  }
  if (read->description.guamis) {
    for (const auto& item : *read->description.guamis) {
      if (item.id.set > 1023 || item.id.pointer > 63) std::abort();
      if (item.backup_amf_name && (item.backup_amf_name->empty() || item.backup_amf_name->size() > 150)) std::abort();
    }
  }
  return 0;
}
