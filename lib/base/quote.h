// Quote: a text in double quotes with backslash escapes, the %q form of log
// and error texts. Control characters, invalid UTF-8 and unprintable code
// points are escaped, so a peer-supplied text cannot forge log lines.
#pragma once

#include <string>
#include <string_view>

namespace tw::base {

std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[0..]; returns the code point and its
// length, or (0xFFFD, 1) for an invalid or truncated sequence.
std::pair<char32_t, int> DecodeRune(std::string_view s);
// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace tw::base
