// QR code images for the GUI (a device ID to scan with a phone).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::tarnwick {

// Pixels per module, and the quiet border in modules.
inline constexpr int kQRModulePixels = 4;
inline constexpr int kQRBorderModules = 4;

// The text as a QR code of error-correction level M (8-bit data), drawn as
// a grey-scale PNG image: black modules on white with a quiet border.
// Fails for "" and for text beyond a code's capacity.
base::Result<std::string> qrPNG(std::string_view text);

}  // namespace tw::tarnwick
