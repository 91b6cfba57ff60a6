// The soft descriptor limit is raised to the hard one, and both figures are logged.

#include "process_frame/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"

namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAndBothAreLogged) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 300) GTEST_SKIP() << "needs a finite hard limit above 300";
  const std::string hard = std::to_string(saved.rlim_max);

  struct rlimit lowered = {256, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::size_t mark = test_env::log_mark();
  descriptor_limit::raise_to_hard_limit();
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_NE(test_env::log_since(mark).find("[start] Descriptor limit: soft 256 raised to " + hard + ", hard " + hard),
            std::string::npos)
      << test_env::log_since(mark);

  // Already at the hard limit: both figures, nothing changed.
  mark = test_env::log_mark();
  descriptor_limit::raise_to_hard_limit();
  EXPECT_NE(test_env::log_since(mark).find("Descriptor limit: soft " + hard + ", hard " + hard), std::string::npos);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
