#pragma once
// The byte string: a heap-held, length-counted byte buffer that carries one NGAP message
// between the SCTP transport and the relay logic. Whoever holds the pointer owns the record
// and its data block; bdestroy (or bdestroy_wrapper) releases both.

#include <cstdint>

extern "C" {

struct tagbstring {
  int32_t alloc_size;  // bytes allocated for data; > 0 in a valid byte string
  int32_t length;      // bytes held; negative marks a byte string that is not valid
  uint8_t* data;       // alloc_size bytes; blk2bstr puts a zero byte at data[length]
};
typedef struct tagbstring* bstring;

// A new byte string holding a copy of `count` bytes of `block`; none for a null block, a
// negative count or an allocation failure (nothing then stays allocated).
bstring blk2bstr(const void* block, int32_t count);

// The allocation for a requested size: the smallest power of two strictly above it, at
// least 8; from 2^30 on the requested size itself.
int32_t snapUpSize(int32_t size);

// 0 when released, -1 (nothing released) when `b` is not a valid byte string.
int32_t bdestroy(bstring b);

}  // extern "C"

// The two read rules every reader of a byte string applies.
inline int32_t bstr_length(const tagbstring* b) {
  return (b == nullptr || b->length < 0) ? 0 : b->length;
}
inline uint8_t* bstr_data(const tagbstring* b) { return b == nullptr ? nullptr : b->data; }
