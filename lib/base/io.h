// Byte streams: the Reader and Writer interfaces every codec, stream and
// connection speaks, and the EOF conditions they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tw::base {

extern const Error ErrEOF;            // "EOF": the stream ended cleanly
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": it ended mid-record
extern const Error ErrShortWrite;     // "short write"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (buf not empty), or fails; the end of
  // the stream is ErrEOF.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
};

// Fills buf entirely. ErrEOF when nothing was read, ErrUnexpectedEOF when the
// stream ended part-way.
Error ReadFull(Reader& r, std::span<uint8_t> buf);

}  // namespace tw::base
