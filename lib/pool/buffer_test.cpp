/*
 * Checks Buffer's reads, writes, unread steps, growth, stream copies and reuse of memory.
 * ChunkReader and StringWriter stand in for streams that deliver in pieces or fail on demand.
 * Where an unread step returns an error, EXPECT_TRUE means that an error is set and EXPECT_FALSE
 * that the call succeeded.
 */
#include "pool/buffer.h"

#include <gtest/gtest.h>

namespace tw::pool {
namespace {

// Gives its text in pieces of at most `chunk` bytes, then ErrEOF or `fail`.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string text, size_t chunk, base::Error fail = base::ErrEOF)
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(fail)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The final error comes once the text is used up, and again on each later call.
    if (pos_ == text_.size()) return base::Fail(fail_);
    // Bounded by the caller's room, the piece size and what is left, so a single Read may well
    // return less than was asked for.
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  base::Error fail_;
  size_t pos_ = 0;
};

class StringWriter : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> p) override {
    if (fail) return fail;
    out.append(p.begin(), p.end());
    return {};
  }
  std::string out;
  // While set, Write returns it and takes nothing.
  base::Error fail;
};

TEST(Buffer, WritesAndReadsInOrder) {
  Buffer b;
  b.WriteString("ab");
  b.WriteByte('c');
  b.WriteRune(U'\u00e9');
  b.WriteRune(U'\U0001F600');
  // Three ASCII bytes, two for U+00E9 and four for U+1F600 in UTF-8.
  EXPECT_EQ(b.Len(), 3u + 2u + 4u);
  EXPECT_EQ(b.String(), "abc\u00e9\U0001F600");

  uint8_t two[2];
  EXPECT_EQ(*b.Read(two), 2u);
  EXPECT_EQ(two[0], 'a');
  EXPECT_EQ(*b.ReadByte(), 'c');
  auto r = b.ReadRune();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, U'\u00e9');
  EXPECT_EQ(r->second, 2);
  EXPECT_EQ(b.ReadRune()->first, U'\U0001F600');
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Read(two).error(), base::ErrEOF);
  EXPECT_EQ(b.ReadByte().error(), base::ErrEOF);
  EXPECT_EQ(b.ReadRune().error(), base::ErrEOF);
}

TEST(Buffer, InvalidUTF8ReadsAsReplacementOfOneByte) {
  Buffer b;
  // Two literals, because a hex escape takes in as many hex digits as follow and would swallow the
  // a.
  b.WriteString(
      "\xff"
      "a");
  auto r = b.ReadRune();
  EXPECT_EQ(r->first, U'\uFFFD');
  EXPECT_EQ(r->second, 1);
  EXPECT_EQ(*b.ReadByte(), 'a');
}

TEST(Buffer, UnreadStepsBackOnlyOverTheLastRead) {
  Buffer b;
  b.WriteString("x\u00e9y");
  EXPECT_TRUE(b.UnreadByte()) << "nothing read yet";
  EXPECT_EQ(*b.ReadByte(), 'x');
  EXPECT_FALSE(b.UnreadByte());
  EXPECT_TRUE(b.UnreadByte()) << "only one step";
  EXPECT_TRUE(b.UnreadRune()) << "last read was no ReadRune";
  EXPECT_EQ(*b.ReadByte(), 'x');
  EXPECT_EQ(b.ReadRune()->first, U'\u00e9');
  EXPECT_FALSE(b.UnreadRune());
  EXPECT_EQ(b.ReadRune()->first, U'\u00e9');
  // A write forgets the last read. The rune just read therefore stays consumed, and y and z
  // remain.
  b.WriteByte('z');
  EXPECT_TRUE(b.UnreadRune()) << "a write in between";
  EXPECT_EQ(b.String(), "yz");
}

TEST(Buffer, ReadsUpToADelimiter) {
  Buffer b;
  b.WriteString("one\ntwo\nrest");
  std::string line;
  EXPECT_FALSE(b.ReadString('\n', &line));
  EXPECT_EQ(line, "one\n");
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(b.ReadBytes('\n', &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "two\n");
  // Without a delimiter the rest is still delivered, together with ErrEOF, so a caller must look
  // at the line before acting on the error.
  EXPECT_EQ(b.ReadString('\n', &line), base::ErrEOF);
  EXPECT_EQ(line, "rest");
  EXPECT_EQ(b.ReadString('\n', &line), base::ErrEOF);
  EXPECT_EQ(line, "");
}

TEST(Buffer, TruncateGrowAndReset) {
  Buffer b;
  b.WriteString("abcdef");
  (void)b.ReadByte();
  // The byte read first does not count: from the unread bcdef the first three stay.
  b.Truncate(3);
  EXPECT_EQ(b.String(), "bcd");
  // The death test runs the statement in a child process, so b still holds bcd afterwards.
  EXPECT_DEATH(b.Truncate(4), "bug: pool: Buffer.Truncate out of range");

  b.Grow(1000);
  const size_t cap = b.Cap();
  EXPECT_GE(cap, b.Len() + 1000);
  // The same address and capacity after 1000 single-byte writes prove that Grow reserved the room
  // at once and that no write allocated.
  const uint8_t* mem = b.Bytes().data();
  for (int i = 0; i < 1000; i++) b.WriteByte('.');
  EXPECT_EQ(b.Cap(), cap);
  EXPECT_EQ(b.Bytes().data(), mem) << "Grow did not make room";
  EXPECT_EQ(b.Len(), 1003u);

  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), cap);
}

TEST(Buffer, CopiesFromAndToStreams) {
  // With the ending the text is 3003 bytes, so pieces of at most 700 take five reads or more and
  // ReadFrom has to loop and grow.
  std::string text(3000, 'x');
  text += "end";
  ChunkReader r(text, 700);
  Buffer b;
  b.WriteString(">");
  auto n = b.ReadFrom(r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(text.size()));
  EXPECT_EQ(b.String(), ">" + text);

  StringWriter w;
  // One more than was read in, for the leading byte written before ReadFrom.
  EXPECT_EQ(*b.WriteTo(w), static_cast<int64_t>(text.size() + 1));
  EXPECT_EQ(w.out, ">" + text);
  EXPECT_EQ(b.Len(), 0u);

  // A failing writer leaves the bytes in place; a failing reader keeps what came.
  b.WriteString("kept");
  w.fail = base::NewError("disk full");
  EXPECT_EQ(b.WriteTo(w).error(), w.fail);
  EXPECT_EQ(b.String(), "kept");
  const base::Error broken = base::NewError("broken pipe");
  // Delivers mo and re, then fails; both pieces must remain after the bytes already there.
  ChunkReader bad("more", 2, broken);
  EXPECT_EQ(b.ReadFrom(bad).error(), broken);
  EXPECT_EQ(b.String(), "keptmore");
}

// Follows one block of memory through the free list by its address and capacity. It relies on
// GetBuffer returning the block that was put back just before.
TEST(Buffer, FreeListHandsTheMemoryToTheNextUser) {
  Buffer b = GetBuffer();
  EXPECT_EQ(b.Len(), 0u);
  b.WriteString(std::string(5000, 'q'));
  (void)b.ReadByte();
  // One byte has been read, so Bytes() starts one past the beginning of the storage; subtracting 1
  // gives the address an empty buffer would start at.
  const uint8_t* mem = b.Bytes().data() - 1;
  const size_t cap = b.Cap();
  PutBuffer(b);
  EXPECT_EQ(b.Len(), 0u);
  // The buffer that was given back has to allocate anew here, which leaves the freed block for the
  // next GetBuffer.
  b.WriteString("still usable");
  EXPECT_EQ(b.String(), "still usable");

  Buffer next = GetBuffer();
  EXPECT_EQ(next.Len(), 0u);
  EXPECT_EQ(next.Cap(), cap);
  // The earlier user's last read must not carry over with the memory.
  EXPECT_TRUE(next.UnreadByte()) << "no last read";
  next.WriteString("n");
  EXPECT_EQ(next.Bytes().data(), mem);
  EXPECT_EQ(next.String(), "n");
  next.Free();
  EXPECT_EQ(next.Len(), 0u);
}

}  // namespace
}  // namespace tw::pool
