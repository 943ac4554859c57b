// A QR code of a text as a PNG image in a data URL ("data:image/png;base64,…").
#pragma once

#include <string>

namespace dubloom::cloud {

// Throws std::runtime_error when the text cannot be encoded.
std::string qr_png_data_url(const std::string& text);

}  // namespace dubloom::cloud
