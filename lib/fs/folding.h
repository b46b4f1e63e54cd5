// Unicode lower-casing for case-insensitive keys: each code point goes to
// its simple upper-case form and then to that form's simple lower case, so
// letters that share an upper case meet. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::fs {

// Invalid UTF-8 bytes become U+FFFD.
std::string UnicodeLowercase(std::string_view s);

}  // namespace tw::fs
