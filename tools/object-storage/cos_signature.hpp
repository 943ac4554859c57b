// The COS request signature as the service checks it (q-sign-algorithm=sha1), and the
// encodings it is made of. Internal to the stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::object_storage {

// The domain under which every bucket's host name lies.
inline constexpr const char* COS_SUFFIX = ".myqcloud.com";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding as the signature uses it: unreserved characters kept, the rest %XX.
std::string encode(const std::string& text);
std::string lower(std::string text);
std::vector<std::string> split(const std::string& text, char separator);

// Sorted (encoded lower-case name, encoded value) pairs.
Pairs canonical(Pairs pairs);

// The signature of a request from its parts (canonical params and headers), as the service
// computes it.
std::string signature(const std::string& secret_key, const std::string& key_time, const std::string& method,
                      const std::string& path, const Pairs& params, const Pairs& headers);

}  // namespace dubloom::object_storage
