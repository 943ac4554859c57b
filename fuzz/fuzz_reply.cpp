// Reply validation on arbitrary bodies: the reply object, or INVALID_RESPONSE.
#include "api/api.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The status stays 200, so only the body varies, and the URL is mere text for the error message:
  // nothing is sent.
  dubloom::api::Reply reply{200, std::string(reinterpret_cast<const char*>(data), size)};
  try {
    const dubloom::Json payload = dubloom::api::API::_response(reply, "https://api.example/v1/x");
    if (!payload.is_object() || !payload.contains("code")) std::abort();
    (void)dubloom::dump(payload);
  } catch (const dubloom::ClientError& error) {
    // Exceptions other than ClientError are not caught and so end the run too.
    if (error.code() != "INVALID_RESPONSE") std::abort();
  }
  return 0;
}
