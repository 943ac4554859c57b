/*
 * Encodes a text as a QR code, draws it as an 8-bit grey PNG in memory and returns that as a
 * base64 data URL. qr_png_data_url owns the code and passes it to encode_png, where libpng hands
 * its output to append piece by piece. A failure at any of these stages is thrown as
 * std::runtime_error.
 */
#include "qr_png.hpp"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace dubloom::cloud {

namespace {

constexpr int SCALE = 6;   // pixels per module
constexpr int BORDER = 4;  // quiet zone, in modules

void append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

std::string encode_png(const QRcode& code) {
  // A code 21 modules wide gives (21 + 8) * 6 = 174 pixels a side.
  const int side = (code.width + 2 * BORDER) * SCALE;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("png: out of memory");
  }
  // Both objects are built before setjmp, so a jump back from libpng skips no constructor and the
  // throw below still destroys them.
  std::string out;
  std::vector<png_byte> row(static_cast<std::size_t>(side));
  // libpng reports errors by jumping back here, where the structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png: encoding failed");
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    // The border comes off after the division: rows 0 to 5 give -4, and row 24 is the first of
    // module 0.
    int my = y / SCALE - BORDER;
    for (int x = 0; x < side; ++x) {
      int mx = x / SCALE - BORDER;
      // The bounds are tested before the data is read, so border pixels come out white. The low
      // bit of a module's byte is its colour.
      bool dark = mx >= 0 && my >= 0 && mx < code.width && my < code.width &&
                  (code.data[my * code.width + mx] & 1);
      row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string qr_png_data_url(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::runtime_error("qrencode failed");
  std::string png = encode_png(*code);
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL:
  // 10 bytes need 16 + 1. The resize drops the NUL.
  std::string base64(4 * ((png.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
  base64.resize(static_cast<std::size_t>(written));
  return "data:image/png;base64," + base64;
}

}  // namespace dubloom::cloud
