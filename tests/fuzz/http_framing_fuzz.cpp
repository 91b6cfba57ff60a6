// Feeds arbitrary bytes to the request framing that runs before the HTTP library. Whatever the
// bytes, a whole request must lie within them and within the size limit, and a request found
// must frame the same when more bytes follow it (so back-to-back requests split the same way
// as single ones).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service_api/http_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t limit = 1024;  // small, so that the limit is reached often
  // An exact-size copy, so that a read past the end lands outside the allocation.
  const std::vector<char> bytes(data, data + size);
  const auto f = http_framing::next_request(bytes.data(), bytes.size(), limit);
  if (f.skip > size) std::abort();
  if (f.kind == http_framing::verdict::complete) {
    if (f.length == 0 || f.skip + f.length > size || f.length > limit) std::abort();
    std::string longer(bytes.begin(), bytes.end());
    longer += "GET / HTTP/1.1\r\n\r\n";
    const auto again = http_framing::next_request(longer.data(), longer.size(), limit);
    if (again.kind != http_framing::verdict::complete || again.length != f.length || again.skip != f.skip ||
        again.close_after != f.close_after) {
      std::abort();
    }
  }
  if (f.kind == http_framing::verdict::refuse) {
    if (f.status != 400 && f.status != 413 && f.status != 501 && f.status != 505) std::abort();
    if (f.reason.empty()) std::abort();
  }
  return 0;
}
