/*
 * Writes time stamp lines to a borrowed stream, with one mutex keeping writes, flushes and
 * reopening apart.
 */
#include "relay/timestamp_file.h"

std::ofstream timestamp_plugin;

namespace amf_application {

void timestamp_file::write_line(int64_t time_stamp) {
  mutex_lock lock(mutex);
  *stream << "time_stamp\t" << time_stamp << "\n";
  stream->flush();
}

void timestamp_file::flush() {
  mutex_lock lock(mutex);
  stream->flush();
}

void timestamp_file::reopen(const std::string& path) {
  mutex_lock lock(mutex);
  stream->close();
  // Error bits left by a failed write or close are dropped before the new file opens.
  stream->clear();
  stream->open(path, std::ios::out | std::ios::trunc);
}

}  // namespace amf_application
