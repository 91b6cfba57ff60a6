#pragma once
// The uplink's time stamp file: one line per uplink message, written by whichever engine runs
// while the main thread may flush it on its way out.

#include <cstdint>
#include <fstream>
#include <string>

#include "utils/annotated_mutex.h"
#include "utils/thread_annotations.h"

namespace amf_application {

class timestamp_file {
 public:
  // Writes to `stream`, which outlives this object.
  explicit timestamp_file(std::ofstream& stream) : stream(&stream) {}

  // "time_stamp\t<microseconds>\n", pushed to the file at once.
  void write_line(int64_t time_stamp) LOCKS_EXCLUDED(mutex);
  // Pushes buffered lines to the file; safe while an engine writes.
  void flush() LOCKS_EXCLUDED(mutex);
  // Closes the file and opens `path` truncated. A path that cannot be opened leaves the
  // stream failed and its lines are dropped.
  void reopen(const std::string& path) LOCKS_EXCLUDED(mutex);

 private:
  annotated_mutex mutex;
  std::ofstream* const stream PT_GUARDED_BY(mutex);
};

}  // namespace amf_application

// The stream of the relay's time stamp file. Closed until main reopens it with the path the
// configuration names, so that other programs linking the uplink never touch the relay's file.
extern std::ofstream timestamp_plugin;
