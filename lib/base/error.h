// Error values and Result<T>, the way every operation reports failure.
// An Error is a cheap immutable handle; a default-constructed one means
// success. Fixed error values are made once with NewError and compared by
// identity through Is, which walks the cause chain. Safe from any thread.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace tw::base {

class Error {
 public:
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, outermost context first ("reading header: unexpected EOF").
  // Empty for success.
  const std::string& Text() const;
  std::string String() const { return Text(); }
  // The wrapped cause, or success when there is none.
  Error Cause() const;
  // The first system error number found along the cause chain, or 0.
  int Errno() const;

  // Identity: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error NewError(std::string text);
  friend Error NewErrorWithCause(std::string text, Error cause);
  friend Error ErrnoError(int errnum);
  friend Error Wrap(const Error& cause, std::string_view context);
  std::shared_ptr<const Rep> rep_;
};

// A new error value with the given text; compare fixed values with Is.
Error NewError(std::string text);
// An error whose text is exactly `text` but whose cause chain holds `cause`,
// for callers that phrase the whole message themselves.
Error NewErrorWithCause(std::string text, Error cause);
// "context: cause"; success stays success.
Error Wrap(const Error& cause, std::string_view context);
// The system error `errnum` with the lower-case text of the platform
// ("no such file or directory").
Error ErrnoError(int errnum);
// ErrnoError(errno) wrapped with context, e.g. SysError("open a/b").
Error SysError(std::string_view context, int errnum);
// The lower-case text of a system error number.
std::string ErrnoText(int errnum);

// True when `target` is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

// Test output: prints the text.
void PrintTo(const Error& err, std::ostream* os);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Ends the process: a state only a programming error can produce. Writes
// "bug: <text>" to the standard error stream and aborts.
[[noreturn]] void Bug(std::string_view text);
// The line of the Bug that is ending the process ("bug: ...", at most 255
// bytes, no line end), or "" before any; for the crash output, which reads
// it in a signal handler.
const char* BugText();

}  // namespace tw::base
