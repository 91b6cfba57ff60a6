#include "n2_transport/bstrlib.h"

#include <cstdlib>
#include <cstring>

#include "utils/dynamic_memory_check.h"

extern "C" {

int32_t snapUpSize(int32_t size) {
  if (size <= 7) return 8;
  uint32_t spread = static_cast<uint32_t>(size);
  spread |= spread >> 1;
  spread |= spread >> 2;
  spread |= spread >> 4;
  spread |= spread >> 8;
  spread |= spread >> 16;
  spread += 1;
  // An addition that overflowed into the sign bit means no larger power of two fits.
  int32_t snapped = static_cast<int32_t>(spread);
  return size > snapped ? size : snapped;
}

bstring blk2bstr(const void* block, int32_t count) {
  if (block == nullptr || count < 0) return nullptr;
  bstring b = static_cast<bstring>(std::malloc(sizeof(tagbstring)));
  if (b == nullptr) return nullptr;
  b->length = count;
  int32_t requested = count == 0 ? 2 : count + 1;
  b->alloc_size = snapUpSize(requested);
  b->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b->alloc_size)));
  if (b->data == nullptr) {
    std::free(b);
    return nullptr;
  }
  if (count > 0) std::memcpy(b->data, block, static_cast<size_t>(count));
  b->data[count] = 0;
  return b;
}

int32_t bdestroy(bstring b) {
  if (b == nullptr || b->length < 0 || b->alloc_size <= 0 || b->alloc_size < b->length ||
      b->data == nullptr) {
    return -1;
  }
  std::free(b->data);
  b->length = -1;
  b->data = nullptr;
  std::free(b);
  return 0;
}

}  // extern "C"

// Declared with the other release helpers in utils/dynamic_memory_check.h.
void bdestroy_wrapper(bstring* pb) {
  if (pb == nullptr || *pb == nullptr) return;
  bdestroy(*pb);
  *pb = nullptr;
}
