/*
 * Exercises the loading of PEM files, the server context built from them and the reloader that
 * swaps them at run time. Loading reports through its returned string, where empty means success,
 * so the tests compare with "" or search the text for a file name or a cause. The reloader test
 * hands in its own time points and so passes the check interval without sleeping; its steps build
 * on one another and must stay in this order.
 */
#include "utils/tls_credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_certs.h"
#include "support/test_env.h"

namespace {

using test_env::test_cert;

struct credential_case {
  const char* what;
  tls_files files;
  const char* named_in_error;  // "": usable
};

class TlsMaterial : public ::testing::TestWithParam<credential_case> {};

TEST_P(TlsMaterial, UsableOrRefusedNamingTheFile) {
  const credential_case& c = GetParam();
  tls_files files;
  // Empty names skip test_cert and stay empty, which is how a row says that a file is not given.
  auto path = [](const std::string& name) { return name.empty() ? name : test_cert(name); };
  files.certificate = path(c.files.certificate);
  files.private_key = path(c.files.private_key);
  files.ca = path(c.files.ca);
  tls_material material;
  const std::string failed = load_tls_material(files, material);
  if (std::string(c.named_in_error).empty()) {
    EXPECT_EQ(failed, "") << c.what;
    // A usable set must have filled at least one of the two; the "CA only" row names no
    // certificate, so both cannot be demanded.
    EXPECT_FALSE(material.certificate_pem.empty() && material.ca_pem.empty());
  } else {
    EXPECT_NE(failed.find(c.named_in_error), std::string::npos) << c.what << ": " << failed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsMaterial,
    ::testing::Values(credential_case{"server set", {"server.pem", "server.key", "ca.pem"}, ""},
                      credential_case{"CA only", {"", "", "ca.pem"}, ""},
                      credential_case{"a key of another certificate", {"server.pem", "client.key", ""}, "does not match"},
                      credential_case{"a key matching nothing", {"client.pem", "wrong.key", ""}, "does not match"},
                      credential_case{"a missing file", {"server.pem", "absent.key", ""}, "absent.key"},
                      credential_case{"a key given as certificate", {"server.key", "server.key", ""}, "no PEM certificate"},
                      credential_case{"a certificate given as key", {"server.pem", "server.pem", ""}, "no PEM private key"},
                      credential_case{"a key given as CA", {"", "", "ca.key"}, "no PEM certificate"}));

TEST(TlsMaterial, ServerContextRequiresAClientCertificateOnlyWithACa) {
  tls_material with_ca, without_ca;
  ASSERT_EQ(load_tls_material({test_cert("server.pem"), test_cert("server.key"), test_cert("ca.pem")}, with_ca), "");
  ASSERT_EQ(load_tls_material({test_cert("server.pem"), test_cert("server.key"), ""}, without_ca), "");
  std::string error;
  const auto checking = make_server_context(with_ca, &error);
  const auto open = make_server_context(without_ca, &error);
  ASSERT_TRUE(checking && open) << error;
  // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second flag
  // makes the handshake fail then.
  EXPECT_EQ(SSL_CTX_get_verify_mode(checking.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(open.get()), SSL_VERIFY_NONE);
}

TEST(TlsMaterial, AKeyReadableByOthersIsTold) {
  const std::string key = test_env::private_folder() + "/open.key";
  std::filesystem::copy_file(test_cert("client.key"), key, std::filesystem::copy_options::overwrite_existing);
  // Both modes are set by hand, so that the results do not depend on the mode of the copied file.
  chmod(key.c_str(), 0600);
  EXPECT_FALSE(readable_by_others(key));
  chmod(key.c_str(), 0644);
  EXPECT_TRUE(readable_by_others(key));
}

// A set replaced in place: a bad one is refused and the old kept; a good one taken, once.
TEST(TlsReloader, TakesAChangedUsableSetKeepsTheOldOneOverABadOne) {
  namespace fs = std::filesystem;
  const std::string folder = test_env::private_folder() + "/reload";
  fs::create_directories(folder);
  const tls_files files{folder + "/cert.pem", folder + "/key.pem", ""};
  fs::copy_file(test_cert("server.pem"), files.certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(test_cert("server.key"), files.private_key, fs::copy_options::overwrite_existing);
  tls_material first;
  ASSERT_EQ(load_tls_material(files, first), "");
  // With an interval of 1000 ms, the calls below at 2, 2.5, 4, 6 and 8 seconds each come later
  // than one interval after the call before, except the one at 2.5.
  tls_reloader reloader(files, first, std::chrono::milliseconds(1000));
  auto now = tls_reloader::clock::now();
  tls_reloader::outcome what;
  std::string reason;

  EXPECT_EQ(reloader.current(now + std::chrono::seconds(2), &what)->certificate_pem, first.certificate_pem);
  EXPECT_EQ(what, tls_reloader::outcome::unchanged);

  // Half replaced: the certificate is the client's, the key still the server's.
  fs::copy_file(test_cert("client.pem"), files.certificate, fs::copy_options::overwrite_existing);
  EXPECT_EQ(reloader.current(now + std::chrono::milliseconds(2500), &what)->certificate_pem, first.certificate_pem);
  EXPECT_EQ(what, tls_reloader::outcome::unchanged) << "looked at again within the interval";
  // The interval has passed, so the mixed pair is now read and fails the key check, yet the caller
  // still gets the earlier working set along with the reason.
  EXPECT_EQ(reloader.current(now + std::chrono::seconds(4), &what, &reason)->certificate_pem, first.certificate_pem);
  EXPECT_EQ(what, tls_reloader::outcome::refused);
  EXPECT_NE(reason.find("does not match"), std::string::npos) << reason;
  reloader.current(now + std::chrono::seconds(6), &what);
  EXPECT_EQ(what, tls_reloader::outcome::unchanged) << "a refused set is not read again until it changes";

  // The key completes the client's pair. It is also a change from the refused state, without which
  // the files would not be read again.
  fs::copy_file(test_cert("client.key"), files.private_key, fs::copy_options::overwrite_existing);
  const auto replaced = reloader.current(now + std::chrono::seconds(8), &what);
  EXPECT_EQ(what, tls_reloader::outcome::replaced);
  tls_material client;
  ASSERT_EQ(load_tls_material({test_cert("client.pem"), test_cert("client.key"), ""}, client), "");
  EXPECT_EQ(replaced->certificate_pem, client.certificate_pem);
}

}  // namespace
