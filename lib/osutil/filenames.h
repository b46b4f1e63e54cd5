// File names in Unicode normalisation form NFC, the form the index keeps.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::osutil {

// The text in NFC; a text that is not valid UTF-8 is returned unchanged.
std::string NormalizedFilename(std::string_view s);

}  // namespace tw::osutil
