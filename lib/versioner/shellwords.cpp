/*
 * Cuts a line into words in one pass from left to right. Adjoining plain, escaped and quoted
 * pieces gather in one buffer until a blank outside quotes, or the end of the line, closes the
 * word.
 */
#include "versioner/shellwords.h"

namespace tw::versioner {

const base::Error ErrUnterminatedSingleQuote = base::NewError("unterminated single-quoted string");
const base::Error ErrUnterminatedDoubleQuote = base::NewError("unterminated double-quoted string");
const base::Error ErrUnterminatedEscape = base::NewError("unterminated backslash-escape");

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters a backslash escapes inside double quotes.
bool escapedInDoubleQuotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

base::Result<std::vector<std::string>> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur.empty(), because '' and "" start a word without adding a character.
  bool inWord = false;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) {
        words.push_back(std::move(cur));
        cur.clear();
        inWord = false;
      }
      i++;
    } else if (c == '\\') {
      if (i + 1 >= n) return base::Fail(ErrUnterminatedEscape);
      // A joined line leaves inWord as it was: between blanks it makes no word, and inside "ab" it
      // does not split it.
      if (line[i + 1] != '\n') {
        cur.push_back(line[i + 1]);
        inWord = true;
      }
      i += 2;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Fail(ErrUnterminatedSingleQuote);
      cur.append(line.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
    } else if (c == '"') {
      inWord = true;
      i++;
      for (;;) {
        if (i >= n) return base::Fail(ErrUnterminatedDoubleQuote);
        char d = line[i];
        if (d == '"') {
          i++;
          break;
        }
        // A backslash that ends the line fails the i + 1 < n test, is taken as text, and the next
        // round reports the open quote.
        if (d == '\\' && i + 1 < n && escapedInDoubleQuotes(line[i + 1])) {
          if (line[i + 1] != '\n') cur.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        cur.push_back(d);
        i++;
      }
    } else {
      cur.push_back(c);
      inWord = true;
      i++;
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

}  // namespace tw::versioner
