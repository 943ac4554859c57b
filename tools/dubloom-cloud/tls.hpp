// The stand-in's certificate authority and server certificate, made with the openssl program
// in <data>/tls at first start and reused afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dubloom::cloud {

struct Certificates {
  std::filesystem::path ca_file;    // the authority: the client's extra trust anchor
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // its private key (mode 0600)
};

// Creates the files when any is missing; the server certificate names 127.0.0.1, localhost
// and every host name given. Throws std::runtime_error when openssl fails.
Certificates certificates(const std::filesystem::path& directory, const std::vector<std::string>& hosts);

}  // namespace dubloom::cloud
