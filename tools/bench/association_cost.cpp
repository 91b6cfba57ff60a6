// association_cost: what the SCTP server's association table and receiver loop cost as the
// associations grow, on this machine's CPU alone (no SCTP stack needed): a downlink's look-up
// of its association, and one pass of the receiver loop over idle associations (woken, with
// nothing to read). Each association is an idle eventfd watched as its socket. Prints rows of
// the benchmark table.
//   association_cost [ASSOCIATIONS...]   (default 10 10000)

#include <sys/eventfd.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "n2_transport/sctp_server.h"
#include "process_frame/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;

volatile std::size_t sink = 0;  // keeps the measured work from being optimised away

void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Nanoseconds per look-up, and microseconds per receiver pass, at `associations`.
bool measure(long associations) {
  n2_counters counts;
  sctp::sctp_server server("127.0.0.1", 0, counts);  // its listener is not used
  for (long i = 0; i < associations; ++i) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      std::fprintf(stderr, "association_cost: no descriptor for association %ld of %ld\n", i + 1, associations);
      return false;
    }
    server.TEST_watch_association(fd, static_cast<uint32_t>(i + 1), 2);
  }

  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> any_id(1, static_cast<uint32_t>(associations));
  const long lookups = 200000;
  std::vector<uint32_t> ids(lookups);
  for (auto& id : ids) id = any_id(random);
  auto start = clock_type::now();
  for (uint32_t id : ids) sink += server.sctp_is_assoc_in_list(id) ? 1 : 0;
  const std::chrono::duration<double, std::nano> looked = clock_type::now() - start;

  const long passes = associations > 1000 ? 200 : 20000;
  start = clock_type::now();
  for (long i = 0; i < passes; ++i) {
    server.wake_receiver();
    if (!server.TEST_receive_pass()) {
      std::fprintf(stderr, "association_cost: the receiver pass ended the loop\n");
      return false;
    }
  }
  const std::chrono::duration<double, std::micro> passed = clock_type::now() - start;

  std::printf("%-68s | %10.1f\n", ("downlink look-up, ns, at " + std::to_string(associations) + " associations").c_str(),
              looked.count() / static_cast<double>(lookups));
  std::printf("%-68s | %10.1f\n", ("receiver pass, us, at " + std::to_string(associations) + " associations").c_str(),
              passed.count() / static_cast<double>(passes));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Logger::init("association_cost", false, false);
  raise_descriptor_limit();
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10, 10000};
  for (long size : sizes) {
    if (!measure(size)) return 1;
  }
  return 0;
}
