// Test entry: every test binary runs in a temporary folder of its own with the rotating log
// file on, so tests can read what the relay logged from ./plugin.log. The folder is removed
// when every test passed and kept, with its path printed, when one failed.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/test_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  test_env::enter_private_folder_with_log();
  int result = RUN_ALL_TESTS();
  if (result == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(test_env::private_folder(), ignored);
  } else {
    std::fprintf(stderr, "test folder kept: %s\n", test_env::private_folder().c_str());
  }
  return result;
}
