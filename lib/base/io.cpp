/*
 * Defines the shared stream conditions and the loop that joins partial reads into one full read.
 */
#include "base/io.h"

namespace tw::base {

const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrShortWrite = NewError("short write");

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // With 4 bytes wanted, an end after 0 bytes gives ErrEOF, after 3 ErrUnexpectedEOF.
      if (Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace tw::base
