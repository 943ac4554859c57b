/*
 * Supplies the certificate files in a directory, reusing the existing set while it passes the
 * checks and otherwise generating a whole new one.
 */
#include "tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace dubloom::cloud {

namespace {

// The certificate file holds a certificate still valid a day from now.
bool valid_for_a_day(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  if (!in) return false;
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!cert) return false;
  std::time_t tomorrow = std::time(nullptr) + 86400;
  // X509_cmp_time returns 0 on error, so an unreadable expiry date counts as not valid and leads
  // to a new set.
  bool valid = X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0;
  X509_free(cert);
  return valid;
}

}  // namespace

Certificates certificates(const std::filesystem::path& directory, const std::vector<std::string>& hosts) {
  Certificates files{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  // Only the server certificate's expiry is examined; the CA and key files just have to exist.
  if (std::filesystem::exists(files.ca_file) && std::filesystem::exists(files.key_file) &&
      valid_for_a_day(files.cert_file)) {
    return files;
  }
  std::filesystem::create_directories(directory);
  ::chmod(directory.c_str(), 0700);
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  names.insert(names.end(), hosts.begin(), hosts.end());
  return object_storage::make_test_certificates(directory, names);
}

}  // namespace dubloom::cloud
