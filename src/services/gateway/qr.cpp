#include "services/gateway/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"

namespace corvane::services::gateway {
namespace {

constexpr int kModulePixels = 8;
constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_png(png_structp) {}

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error) *error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Kept apart from the caller so that setjmp sees no object with a destructor in its frame.
bool write_grey_png(const std::vector<unsigned char>& pixels, int side, std::string* out, std::string* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, png_failed, png_warned);
  if (!png) {
    *error = "PNG encoder could not be created";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    *error = "PNG encoder could not be created";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_png, flush_png);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * side));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qr_png(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (text.find('\0') == std::string_view::npos) {
    const std::string z(text);
    // Mixed modes, so that digits and upper-case runs take fewer bits than bytes would.
    code.reset(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) {
    if (errno == ERANGE) return Error::plain("data too long");
    return Error::plain(errno ? std::strerror(errno) : "QR encoding failed");
  }
  const int modules = code->width;
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if (!(code->data[my * modules + mx] & 1)) continue;
      const int x0 = (mx + kQuietModules) * kModulePixels;
      const int y0 = (my + kQuietModules) * kModulePixels;
      for (int y = y0; y < y0 + kModulePixels; ++y)
        std::memset(pixels.data() + static_cast<std::size_t>(y) * side + x0, 0, kModulePixels);
    }
  }
  std::string png;
  std::string error;
  if (!write_grey_png(pixels, side, &png, &error)) return Error::plain(error);
  return png;
}

Result<std::string> qr_png_base64(std::string_view text) {
  auto png = qr_png(text);
  if (!png) return std::move(png).error();
  return base64_encode(*png);
}

}  // namespace corvane::services::gateway
