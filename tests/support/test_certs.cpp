/*
 * Runs the certificate script at most once successfully per process and turns file names into
 * paths in its folder.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/test_env.h"

namespace test_env {

std::string test_cert(const std::string& name) {
  static std::once_flag made;
  static std::string folder;
  // When the script fails, the throw leaves the flag unset, so the next call tries again.
  std::call_once(made, [] {
    folder = (private_folder().empty() ? std::string("/tmp") : private_folder()) + "/certs";
    const std::string command =
        "bash " + std::string(PLUGIN_SOURCE_DIR) + "/tests/support/make_test_certs.sh " + folder;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the test certificates: " + command);
  });
  return folder + "/" + name;
}

}  // namespace test_env
