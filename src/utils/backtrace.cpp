/*
 * Captures the calling thread's stack through execinfo and prints one line per frame.
 */
#include "utils/backtrace.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

void display_backtrace() {
  void* frames[10];
  int count = backtrace(frames, 10);
  char** symbols = backtrace_symbols(frames, count);
  std::printf("Obtained %zd stack frames.\n", static_cast<ssize_t>(count));
  for (int i = 0; symbols != nullptr && i < count; ++i) std::puts(symbols[i]);
  // The strings live in the same allocation as the array, so one free releases both; null is
  // allowed.
  std::free(symbols);
}
