/*
 * Draws text as a QR code and returns the PNG bytes in a string, all in memory. The encoder's
 * module matrix is painted as black blocks on a white canvas of one byte per pixel, which libpng
 * then compresses.
 */
#include "qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tw::tarnwick {

base::Result<std::string> qrPNG(std::string_view text) {
  if (text.empty()) return base::Fail(base::NewError("QR code: empty text"));
  // Capacity is well below int; larger input fails in the encoder anyway.
  if (text.size() > 1 << 16) return base::Fail(base::NewError("QR code: text too long"));
  // Cleared so that the message below can't report an errno left by an earlier call.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return base::Fail(base::NewError(std::string("QR code: ") + std::strerror(errno)));
  }
  // The border counts on both sides: a 21-module code gives 21 + 8 = 29 modules, so 116 pixels a
  // side.
  const int modules = code->width + 2 * kQRBorderModules;
  const int side = modules * kQRModulePixels;
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side, 0xff);
  for (int y = 0; y < code->width; y++) {
    for (int x = 0; x < code->width; x++) {
      // Only the lowest bit tells dark from light; the encoder uses the higher bits for other
      // facts.
      if (!(code->data[y * code->width + x] & 1)) continue;
      const int px = (x + kQRBorderModules) * kQRModulePixels;
      const int py = (y + kQRBorderModules) * kQRModulePixels;
      for (int dy = 0; dy < kQRModulePixels; dy++) {
        std::memset(&pixels[static_cast<size_t>(py + dy) * side + px], 0, kQRModulePixels);
      }
    }
  }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(side);
  img.height = static_cast<png_uint_32>(side);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which the string is then allocated to.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return base::Fail(base::NewError(std::string("PNG: ") + img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return base::Fail(base::NewError(std::string("PNG: ") + img.message));
  }
  out.resize(size);
  return out;
}

}  // namespace tw::tarnwick
