/*
 * Frees a C-heap block through the address of its pointer; since the pointer is then null, a
 * second call passes null to free(), which does nothing.
 */
#include "utils/dynamic_memory_check.h"

#include <cstdio>
#include <cstdlib>

#include "utils/backtrace.h"

void free_wrapper(void** ptr) {
  if (ptr == nullptr) {
    std::fprintf(stderr, "\nAssertion (ptr) failed!\nIn %s() %s:%d\nTrying to free NULL ptr", "free_wrapper",
                 "src/utils/dynamic_memory_check", 38);
    std::fputs("\nExiting execution\n", stderr);
    display_backtrace();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
  }
  std::free(*ptr);
  *ptr = nullptr;
}
