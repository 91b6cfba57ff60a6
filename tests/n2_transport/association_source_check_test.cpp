// The N2 allow-list's step after accept: an allowed peer keeps its socket; any other is closed
// at once, counted each time and logged once a minute.

#include "n2_transport/association_source_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

sockaddr_in peer(const char* address) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40000);
  inet_pton(AF_INET, address, &from.sin_addr);
  return from;
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one. Ask right after the
// check, as a later socket may get the same number.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

uint64_t refused(n2_counters& counts) {
  // The label order, interface then reason, must match the counter's. Without such a series the
  // answer is 0, so a refusal that was never counted shows as 0 against 3.
  for (const auto& [labels, value] : counts.refused.values()) {
    if (labels == std::vector<std::string>{"n2", "source"}) return value;
  }
  return 0;
}

TEST(AssociationSourceCheck, KeepsAnAllowedPeerAndAbortsAnyOtherCountingEachLoggingOnce) {
  n2_counters counts;
  sctp::association_source_check check(*source_allow_list::parse({"127.0.0.2", "10.1.0.0/16"}), counts);
  const std::size_t mark = test_env::log_mark();

  const int allowed = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in inside = peer("10.1.200.3");
  EXPECT_TRUE(check.admit(allowed, reinterpret_cast<const sockaddr*>(&inside)));
  EXPECT_TRUE(is_open(allowed));
  close(allowed);

  const sockaddr_in outside = peer("127.0.0.3");
  for (int i = 0; i < 3; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(check.admit(fd, reinterpret_cast<const sockaddr*>(&outside)));
    EXPECT_FALSE(is_open(fd)) << "closed by the check";
  }
  EXPECT_EQ(refused(counts), 3u);
  const std::string logged = test_env::log_since(mark);
  const std::string line = "N2 association from 127.0.0.3 aborted: not in PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES";
  const std::size_t first = logged.find(line);
  EXPECT_NE(first, std::string::npos) << logged;
  // The second search starts one character past the first hit, so npos means three refusals left
  // one line.
  EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << "one line a minute per source";
}

}  // namespace
