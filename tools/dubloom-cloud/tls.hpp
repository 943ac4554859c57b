// The stand-in's certificate authority and server certificate in <data>/tls, made with the
// object-storage stand-in's certificate maker at first start, reused while the certificate
// is valid for another day, and made afresh after that (it is valid for a week).
#pragma once

#include "object_storage.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace dubloom::cloud {

using object_storage::Certificates;

// The certificate names 127.0.0.1, localhost and every host name given.
Certificates certificates(const std::filesystem::path& directory, const std::vector<std::string>& hosts);

}  // namespace dubloom::cloud
