// SplitShellWords: a command line cut into words by the shell's quoting
// rules, with nothing expanded, so that the words can be run as an argument
// list without a shell. Pure function; any thread.
//
// Grammar (blanks are space, tab and newline):
//   line   = { blank } [ word { blank { blank } word } ] { blank }
//   word   = piece { piece }
//   piece  = plain | "\" any | "'" { not-' } "'" | '"' { dqchar } '"'
//   dqchar = "\" ( "$" | "`" | '"' | "\" | newline ) | any but '"'
// A backslash before a newline outside quotes (and inside double quotes)
// joins lines and yields nothing. Inside double quotes a backslash before
// any other character stays. "$", "`", "*", "~" and "#" are plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::versioner {

extern const base::Error ErrUnterminatedSingleQuote;  // "unterminated single-quoted string"
extern const base::Error ErrUnterminatedDoubleQuote;  // "unterminated double-quoted string"
extern const base::Error ErrUnterminatedEscape;       // "unterminated backslash-escape"

// The words of line; empty quotes make an empty word.
base::Result<std::vector<std::string>> SplitShellWords(std::string_view line);

}  // namespace tw::versioner
