/*
 * Keeps errors as shared, immutable records linked by cause, so wrapping adds a new head and
 * leaves the older records untouched. An Error without a record stands for success, with empty
 * text and errno 0. Errno and Is walk the chain from the outside in, while Bug reports a broken
 * rule and ends the process.
 */
#include "base/error.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace tw::base {

struct Error::Rep {
  std::string text;
  Error cause;
  // Zero means no number at this level; Errno then looks further down the chain.
  int errnum = 0;
};

namespace {
// Text returns a reference, so the empty case needs a string that outlives the call.
const std::string kEmpty;
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), {}, 0}));
}

Error NewErrorWithCause(std::string text, Error cause) {
  return Error(
      std::make_shared<const Error::Rep>(Error::Rep{std::move(text), std::move(cause), 0}));
}

Error Wrap(const Error& cause, std::string_view context) {
  // Success stays success, so a result can be wrapped without testing it first.
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), cause, 0}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lowers a leading capital so the text reads well after a "context: " prefix, but leaves it when
  // the second letter is also a capital, as in an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int errnum) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{ErrnoText(errnum), {}, errnum}));
}

Error SysError(std::string_view context, int errnum) { return Wrap(ErrnoError(errnum), context); }

bool Is(const Error& err, const Error& target) {
  // The loop ends at success, so a success target never matches.
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? "Error(\"" + err.Text() + "\")" : std::string("Error(success)"));
}

namespace {
// Written once, just before the abort that the crash handler reports.
char gBugText[256];
}  // namespace

const char* BugText() { return gBugText; }

void Bug(std::string_view text) {
  std::string line;
  if (!text.starts_with("bug: ")) line = "bug: ";
  line.append(text);
  // Copies at most 255 bytes; the static array starts zeroed, so the text stays terminated.
  // Standard error gets the whole line.
  line.copy(gBugText, sizeof gBugText - 1);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace tw::base
