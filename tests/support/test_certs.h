#pragma once
// The TLS tests' certificates, made once per test run by tests/support/make_test_certs.sh in
// a folder of the run's own (no key is kept in the tree).

#include <string>

namespace test_env {

// The path of `name` (e.g. "ca.pem", "client.key") in that folder; the set is made on the
// first call. Throws when openssl cannot make it.
std::string test_cert(const std::string& name);

}  // namespace test_env
