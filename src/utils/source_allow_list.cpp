/*
 * Parses configured entries into address blocks, all or nothing, then answers for each source with
 * a linear scan that stops at the first block containing it. The order of the entries never
 * changes the answer, only how soon it comes.
 */
#include "utils/source_allow_list.h"

std::optional<source_allow_list> source_allow_list::parse(const std::vector<std::string>& entries, std::string* bad) {
  source_allow_list list;
  for (const std::string& entry : entries) {
    const std::optional<AddressBlock> block = AddressBlock::parse(entry);
    if (!block) {
      if (bad != nullptr) *bad = entry;
      return std::nullopt;
    }
    list.blocks_.push_back(*block);
  }
  return list;
}

bool source_allow_list::allows(const IpAddress& source) const {
  for (const AddressBlock& block : blocks_) {
    if (block.contains(source)) return true;
  }
  return false;
}

bool source_allow_list::allows(const std::string& source) const {
  const std::optional<IpAddress> address = IpAddress::parse(source);
  // The address is dereferenced only after it is known to be there.
  return address && allows(*address);
}

std::string source_allow_list::text() const {
  if (blocks_.empty()) return "(none)";
  std::string joined;
  for (const AddressBlock& block : blocks_) joined += (joined.empty() ? "" : ", ") + block.text();
  return joined;
}
