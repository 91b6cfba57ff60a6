// Test entry: every test binary runs in a temporary folder of its own with the rotating log
// file on, so tests can read what the relay logged from ./plugin.log.

#include <gtest/gtest.h>

#include "support/test_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  test_env::enter_private_folder_with_log();
  return RUN_ALL_TESTS();
}
