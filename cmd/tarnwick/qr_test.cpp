/*
 * Checks the QR images both straight from qrPNG and through the GUI's /qr/ endpoint. Each PNG is
 * decoded to grey pixels and compared, pixel by pixel, with a matrix encoded afresh from the same
 * text. Where zbar is built in, an independent reader must also get the text back.
 */
#include "qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

#include "gui_testing.h"

#ifdef TW_HAVE_ZBAR
#include <zbar.h>
#endif

namespace tw::tarnwick {
namespace {

// A decoded image, row by row with one byte per pixel and no padding; width stays 0 when decoding
// failed.
struct grayImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  bool dark(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] < 128; }
};

grayImage decodePNG(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  grayImage out;
  // Failure shows as a zero-sized image, which the callers' size checks then catch.
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  img.format = PNG_FORMAT_GRAY;
  // The format must be set before this, since the buffer size depends on it: one byte per pixel
  // for grey.
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // Returns a fresh image, as out already holds a resized buffer.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  return out;
}

#ifdef TW_HAVE_ZBAR
// The text of the one QR code zbar finds in the image, or "".
std::string zbarRead(const grayImage& g) {
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // Order matters: ZBAR_NONE switches every symbology off, and the next call turns QR codes alone
  // back on.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* img = zbar::zbar_image_create();
  zbar::zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(img, g.width, g.height);
  // No cleanup handler is given, so the pixels still belong to g, which outlives the zbar image.
  zbar::zbar_image_set_data(img, g.pixels.data(), g.pixels.size(), nullptr);
  std::string text;
  // The result is the number of symbols found; none, several or an error leave the text empty.
  if (zbar::zbar_scan_image(scanner, img) == 1) {
    const zbar::zbar_symbol_t* sym = zbar::zbar_image_first_symbol(img);
    text.assign(zbar::zbar_symbol_get_data(sym), zbar::zbar_symbol_get_data_length(sym));
  }
  zbar::zbar_image_destroy(img);
  zbar::zbar_image_scanner_destroy(scanner);
  return text;
}
#endif

// Whether the image draws exactly the level-M matrix of text: scaled
// modules inside a white quiet border.
::testing::AssertionResult drawsLevelM(const grayImage& g, const std::string& text) {
  // Same encoder settings as qrPNG, so that both choose the same matrix for a text.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return ::testing::AssertionFailure() << "reference encoding failed";
  const int side = (code->width + 2 * kQRBorderModules) * kQRModulePixels;
  if (g.width != side || g.height != side) {
    return ::testing::AssertionFailure() << g.width << "x" << g.height << ", want " << side;
  }
  for (int y = 0; y < side; y++) {
    for (int x = 0; x < side; x++) {
      // Maps a pixel back to its module: x = 15 gives 3 - 4 = -1, still border, and x = 16 gives
      // 0, the first module.
      const int mx = x / kQRModulePixels - kQRBorderModules;
      const int my = y / kQRModulePixels - kQRBorderModules;
      const bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
      // The inside test comes first because border pixels would index outside the matrix.
      const bool want = inside && (code->data[my * code->width + mx] & 1);
      if (g.dark(x, y) != want) {
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(QRTest, ImageReadsBackAtLevelM) {
  // The texts are a minimal one, one shaped like a device ID, and bytes with an embedded NUL,
  // which needs the explicit length to survive.
  for (const std::string& text : std::vector<std::string>{
           "x", "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD",
           std::string("bytes\0with a NUL and \xc3\xa9", 24)}) {
    SCOPED_TRACE(text);
    auto png = qrPNG(text);
    ASSERT_TRUE(png) << png.error().Text();
    ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto g = decodePNG(*png);
    ASSERT_GT(g.width, 0);
    EXPECT_TRUE(drawsLevelM(g, text));
#ifdef TW_HAVE_ZBAR
    // Text with a NUL is left to the matrix comparison alone.
    if (text.find('\0') == std::string::npos) {
      EXPECT_EQ(zbarRead(g), text);
    }
#endif
  }
}

TEST(QRTest, RestAnswers) {
  testutil::GUIHarness h;
  h.Start();
  const std::string id = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";
  auto r = h.Get("/qr/?text=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "image/png");
  const auto g = decodePNG(r.body);
  // A body that isn't a readable PNG fails here too, as its size of 0x0 can't match.
  EXPECT_TRUE(drawsLevelM(g, id));
#ifdef TW_HAVE_ZBAR
  EXPECT_EQ(zbarRead(g), id);
#endif
  // Beyond a code's capacity (2331 bytes at level M), and empty.
  for (const std::string& q :
       std::vector<std::string>{"?text=" + std::string(2400, 'a'), "?text=", ""}) {
    // Cut short so that the 2400-character query doesn't flood the failure output.
    SCOPED_TRACE(q.substr(0, 20));
    r = h.Get("/qr/" + q);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Invalid\n");
  }
}

}  // namespace
}  // namespace tw::tarnwick
