// What every HTTP transport of the client shares: the testing settings read from the
// environment and the check of header values.
#include "api/http.hpp"
#include "platform/environment.hpp"

#include <stdexcept>

namespace dubloom::api {

void check_header(const std::string& name, const std::string& value) {
  for (unsigned char c : name + value) {
    if (c < 0x20 || c == 0x7f) {
      // The value itself may be a secret: name the header only.
      throw std::invalid_argument("invalid character in the value of header " + name);
    }
  }
}

std::vector<std::string> connect_to_from_environment() {
  std::vector<std::string> entries;
  const auto value = platform::environment("DUBLOOM_CONNECT_TO");
  if (!value) return entries;
  const std::string& list = *value;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(start, comma - start);
    const auto first = entry.find_first_not_of(" \t");
    const auto last = entry.find_last_not_of(" \t");
    if (first != std::string::npos) entries.push_back(entry.substr(first, last - first + 1));
    start = comma + 1;
  }
  return entries;
}

std::string ca_file_from_environment() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    if (const auto value = platform::environment(name); value && !value->empty()) return *value;
  }
  return "";
}

}  // namespace dubloom::api
