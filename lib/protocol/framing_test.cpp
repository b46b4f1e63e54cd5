/*
 * Exercises the writing and reading of protocol frames in memory: a two-byte header length, the
 * header, a four-byte body length, then the body, all lengths big-endian. frameOf runs the real
 * writer and returns its bytes, while rawFrame joins given parts unchecked, so the reader can be
 * fed malformed input. The tests pass tables of cases through writeMessage into a CapturingWriter
 * or through readMessage from a BytesReader, then compare bytes, messages or error texts. Where a
 * response has a shorter path of its own, the plain path serves as the reference:
 * writeFramedResponse against frameOf, and readMessage against Response::Unmarshal.
 */
#include "protocol/framing.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <limits>

#include "protocol/bufferpool.h"
#include "protocol/compression.h"
#include "protocol/testing.h"
#include "protocol/testprint.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::BytesReader;
using testing::CapturingWriter;

// Two digits per byte, so {0, 2, 8} gives "00 02 08". The fixed width keeps a prefix comparison
// aligned to bytes, and a mismatch prints readably.
std::string hexOf(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) s.push_back(' ');
    s += fmt::format("{:02X}", b[i]);
  }
  return s;
}

Bytes frameOf(const Message& m, Compression c) {
  CapturingWriter w;
  // The empty last argument means no completion callback. The checks below are EXPECT and not
  // ASSERT because a fatal assertion cannot be used in a function that returns a value.
  auto err = writeMessage(w, m, c, {});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(w.writes.size(), 1u) << "one write per frame";
  return w.All();
}

// A frame built by hand: header bytes and body bytes.
Bytes rawFrame(const Bytes& header, const Bytes& body) {
  // High byte first: a two-byte header gives 00 02.
  Bytes f = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  f.insert(f.end(), header.begin(), header.end());
  const auto n = static_cast<uint32_t>(body.size());
  // Shifts of 24, 16, 8 and 0 put the body length in big-endian order, so 5000 becomes 00 00 13
  // 88.
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// An Index whose encoding is exactly n bytes (n from 2 to 129).
Index indexOfSize(size_t n) { return Index{.Folder = std::string(n - 2, 'f')}; }

// Pins the start of the encoded frame. A ClusterConfig with no compression leaves the header
// empty, hence six zero bytes: two for the header length and four for an empty body. The Index row
// ends in length 3, which is tag, string length and the one byte "f".
TEST(Framing, HeaderBytesByKindAndCompression) {
  struct Case {
    const char* what;
    Message m;
    Compression c;
    const char* wantStart;
  } cases[] = {
      {"uncompressed ClusterConfig", ClusterConfig{}, CompressMetadata, "00 00 00 00 00 00"},
      {"uncompressed Index", Index{.Folder = "f"}, CompressMetadata, "00 02 08 01 00 00 00 03"},
      {"uncompressed Response", Response{.ID = 1}, CompressAlways, "00 02 08 04 00 00 00 02"},
      {"compressed ClusterConfig", ClusterConfig{{Folder{.ID = std::string(200, 'x')}}},
       CompressMetadata, "00 02 10 01"},
      {"compressed Index", indexOfSize(128), CompressMetadata, "00 04 08 01 10 01"},
      {"Ping", Ping{}, CompressAlways, "00 02 08 06 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes f = frameOf(c.m, c.c);
    // wantStart is a prefix. The compressed rows stop after the header, so the test does not
    // depend on how many bytes LZ4 produces.
    const std::string want = c.wantStart;
    EXPECT_EQ(hexOf(f).substr(0, want.size()), want) << c.what;
  }
}

// Checks the decision twice, from shouldCompressMessage and from the header actually written, so
// the two cannot drift apart. The size threshold shows between 127 and 128 bytes, and under
// METADATA a Response stays uncompressed even when it is big.
TEST(Framing, WhatGetsCompressed) {
  const Response small{.ID = 1};
  const Response big{.ID = 1, .Data = Bytes(200, 7)};
  // The rows below mean something only if these sizes are exact: 125 folder bytes plus tag and
  // length make 127, one more makes 128.
  ASSERT_EQ(indexOfSize(127).ProtoSize(), 127u);
  ASSERT_EQ(indexOfSize(128).ProtoSize(), 128u);
  struct Case {
    const char* what;
    Message m;
    Compression c;
    bool want;
  } cases[] = {
      {"Index of 127 bytes under METADATA", indexOfSize(127), CompressMetadata, false},
      {"Index of 128 bytes under METADATA", indexOfSize(128), CompressMetadata, true},
      {"Index of 128 bytes under NEVER", indexOfSize(128), CompressNever, false},
      {"Index of 128 bytes under ALWAYS", indexOfSize(128), CompressAlways, true},
      {"big Response under METADATA", big, CompressMetadata, false},
      {"big Response under NEVER", big, CompressNever, false},
      {"big Response under ALWAYS", big, CompressAlways, true},
      {"small Response under ALWAYS", small, CompressAlways, false},
      {"Ping under ALWAYS", Ping{}, CompressAlways, false},
      {"unknown setting compresses nothing", indexOfSize(128), static_cast<Compression>(9), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCompressMessage(c.c, c.m), c.want) << c.what;
    Bytes f = frameOf(c.m, c.c);
    Header h;
    // f[1] is the low byte of the header length, enough here because the headers are far shorter
    // than 256 bytes. Offset 2 skips the length itself.
    ASSERT_FALSE(h.Unmarshal(std::span(f).subspan(2, f[1]))) << c.what;
    EXPECT_EQ(h.Compression == MessageCompressionLZ4, c.want) << c.what;
  }
}

// writeFramedResponse must give the same bytes as writeMessage for the equal Response, whatever
// the ID, size and setting. The values sit on encoding edges: a negative ID takes a ten-byte
// varint, a data length grows from one to two varint bytes between 127 and 128, and 131072 needs
// three.
TEST(Framing, AFramedResponseIsTheFrameOfItsResponse) {
  for (int32_t id :
       {0, 1, -1, 300, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{100}, size_t{127}, size_t{128}, size_t{131072}}) {
      for (auto c : {CompressMetadata, CompressNever, CompressAlways}) {
        // The payload begins after kResponseHeadroom bytes that are not part of it. Filling them
        // with 0xEE makes one that leaks into the frame show up in the comparison.
        Bytes buf(kResponseHeadroom + size, 0xEE);
        for (size_t i = 0; i < size; i++) buf[kResponseHeadroom + i] = static_cast<uint8_t>(i * 7);
        // Copies the payload before the call below, so the reference stays right even if buf is
        // changed while the frame is built.
        const Response r{.ID = id, .Data = Bytes(buf.begin() + kResponseHeadroom, buf.end())};
        const std::string what = fmt::format("ID {}, {} bytes, {}", id, size, MarshalText(c));
        int doneCalls = 0;
        CapturingWriter w;
        ASSERT_FALSE(writeFramedResponse(w, id, buf, c, [&] { doneCalls++; })) << what;
        EXPECT_EQ(doneCalls, 1) << what;
        EXPECT_EQ(w.writes.size(), 1u) << what;
        EXPECT_EQ(hexOf(w.All()), hexOf(frameOf(r, c))) << what;
      }
    }
  }
}

TEST(Framing, EveryMessageRoundTripsEachWay) {
  // Twenty copies of this file, each with a 32-byte hash, carry the Index well past the 128-byte
  // threshold, so it travels compressed except under CompressNever.
  const FileInfo file{.Name = "a/b",
                      .Size = 1 << 20,
                      .Version = Vector{{{ShortID{1}, 1}}},
                      .Blocks = {BlockInfo{.Size = 131072, .Hash = BlockHash(Bytes(32, 1))}}};
  const Message messages[] = {
      ClusterConfig{{Folder{.ID = "default", .Devices = {Device{.Name = "x"}}}}},
      Index{"default", std::vector<FileInfo>(20, file)},
      IndexUpdate{"default", {file}},
      Request{.ID = 7, .Folder = "default", .Name = "a/b", .Size = 131072},
      Response{.ID = 7, .Data = Bytes(131072, 0x5A)},
      DownloadProgress{"default", {FileDownloadProgressUpdate{.Name = "a", .BlockIndexes = {1}}}},
      Ping{},
      Close{"bye"},
  };
  for (auto c : {CompressMetadata, CompressNever, CompressAlways}) {
    for (const auto& m : messages) {
      int doneCalls = 0;
      CapturingWriter w;
      ASSERT_FALSE(writeMessage(w, m, c, [&] { doneCalls++; }));
      // The callback has to run exactly once per message, compressed or not; a caller that
      // recycles a buffer in it would otherwise leak it or give it back twice.
      EXPECT_EQ(doneCalls, 1);
      BytesReader r(w.All());
      auto got = readMessage(r);
      ASSERT_TRUE(got.has_value()) << String(typeOf(m)) << ": " << got.error().Text();
      EXPECT_EQ(*got, m) << String(typeOf(m)) << " under " << MarshalText(c);
    }
  }
}

// Hands out at most `chunk` bytes per read, as a stream does.
class ChunkedReader final : public base::Reader {
 public:
  ChunkedReader(Bytes b, size_t chunk) : r_(std::move(b)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Shrinks the caller's buffer before passing it on: with a chunk of 7, a request for 100 bytes
    // gets at most 7 and a request for 4 still gets at most 4. Callers must therefore cope with
    // short reads.
    return r_.Read(buf.first(std::min(buf.size(), chunk_)));
  }

 private:
  BytesReader r_;
  size_t chunk_;
};

// Reads one stream of joined frames through readAhead with different read sizes. Frame boundaries
// then fall at arbitrary places within a read, and no byte may be lost, repeated or handed to the
// wrong message.
TEST(Framing, FramesReadAheadInAnyChunkingComeOutWhole) {
  // Small frames that share a read, and a block that spans many.
  const Message messages[] = {
      ClusterConfig{{Folder{.ID = "default"}}},
      Request{.ID = 1, .Folder = "default", .Name = "a", .Size = 131072},
      Request{.ID = 2, .Folder = "default", .Name = "b", .Size = 131072},
      Response{.ID = 1, .Data = Bytes(131072, 0x5A)},
      Ping{},
      Response{.ID = 0, .Data = Bytes(readAhead::kReadAheadLen + 1, 0x33)},
      Index{"default", {FileInfo{.Name = std::string(300, 'n'), .Deleted = true}}},
      Response{.ID = 2, .Code = ErrorCodeNoSuchFile},
  };
  Bytes stream;
  for (const auto& m : messages) {
    CapturingWriter w;
    // Under CompressMetadata the Index with the 300-byte name is compressed and the block
    // responses are not, so the stream mixes both kinds of body.
    ASSERT_FALSE(writeMessage(w, m, CompressMetadata, {}));
    const Bytes f = w.All();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Bodies grown as they arrive, and bodies whose buffer is taken at once.
  for (size_t expect : {size_t{0}, size_t{131072 + 64}}) {
    // One byte less than the read-ahead length and exactly that length test the edge of its
    // buffer; stream.size() offers everything at once.
    for (size_t chunk : {size_t{1}, size_t{7}, readAhead::kReadAheadLen - 1,
                         readAhead::kReadAheadLen, size_t{70000}, stream.size()}) {
      ChunkedReader chunked(stream, chunk);
      readAhead r(chunked);
      for (const auto& m : messages) {
        auto got = readMessage(r, expect);
        // Bytes read ahead survive the release after every message.
        r.Release();
        ASSERT_TRUE(got.has_value()) << "chunk " << chunk << ": " << got.error().Text();
        EXPECT_EQ(*got, m) << "chunk " << chunk << ": " << String(typeOf(m));
      }
      // A plain EOF while reading the length means the stream ended exactly between frames.
      // Leftover bytes in the read-ahead buffer would give another message or another error.
      auto end = readMessage(r);
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().Text(), "reading length: EOF") << "chunk " << chunk;
    }
  }
}

TEST(Framing, BlockResponsesDecodeAsTheirWholeBodyWould) {
  // Bodies built by hand: the usual field order, and others that a peer may
  // send, each of them large enough to be read straight into its data.
  const Bytes block(5000, 0xA5);
  // Field 2 with a two-byte varint length, so d must hold 128 to 16383 bytes. For 5000 the low
  // seven bits are 8, sent as 0x88 with the continuation bit, and 5000 >> 7 is 39, sent as 0x27.
  auto dataField = [](const Bytes& d) {
    Bytes f = {0x12, static_cast<uint8_t>(d.size() | 0x80), static_cast<uint8_t>(d.size() >> 7)};
    f.insert(f.end(), d.begin(), d.end());
    return f;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto encoded = [](const Response& r) { return *r.Marshal(); };
  // In the handwritten rows 0x08 opens the ID, 0x12 the data and 0x18 the code. In the row whose
  // data is longer than the body, FF 7F claims 16383 bytes while 5000 follow.
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"ID, data", encoded(Response{.ID = 7, .Data = block})},
      {"data, code", encoded(Response{.Data = block, .Code = ErrorCodeNoSuchFile})},
      {"negative ID, data, code",
       encoded(Response{.ID = -5, .Data = block, .Code = ErrorCodeGeneric})},
      {"code and ID first", cat({{0x18, 0x02, 0x08, 0x07}, dataField(block)})},
      {"data twice", cat({dataField(Bytes(4100, 1)), dataField(block)})},
      {"ID after data", cat({dataField(block), {0x08, 0x09}})},
      {"unknown field after data", cat({{0x08, 0x07}, dataField(block), {0x20, 0x01}})},
      {"long field after data", cat({dataField(block), {0x2A, 20}, Bytes(20, 'x')})},
      {"code of ten bytes",
       cat({dataField(block), {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}})},
      {"overlong ID", cat({{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                           dataField(block)})},
      {"data longer than the body", cat({{0x08, 0x07, 0x12, 0xFF, 0x7F}, block})},
      {"code cut", cat({dataField(block), {0x18, 0x80}})},
  };
  for (const auto& c : cases) {
    Response want;
    // The ordinary decoder supplies the expected result, value or error, so the rows need no
    // expected values of their own and the two paths must agree on odd input too.
    const base::Error wantErr = want.Unmarshal(c.body);
    BytesReader r(rawFrame({0x08, 0x04}, c.body));
    auto got = readMessage(r, 1 << 20);
    if (wantErr) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Text(), "unmarshalling message: " + wantErr.Text()) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
      EXPECT_EQ(std::get<Response>(*got), want) << c.what;
    }
    // The frame is consumed to its end even when decoding fails: 2 length bytes, 2 header bytes, 4
    // body length bytes, then the body.
    EXPECT_EQ(r.Consumed(), c.body.size() + 8) << c.what;
  }

  // Cut anywhere, the usual frame fails as a cut frame does.
  const Bytes frame = rawFrame({0x08, 0x04}, cases[2].body);
  // Starting at 8 keeps the lengths and header whole, so the failure is in the body. Below 40 the
  // cut moves one byte at a time through the ID and the data length; steps of 997 then cross the
  // block quickly.
  for (size_t cut = 8; cut < frame.size(); cut += cut < 40 || cut > frame.size() - 40 ? 1 : 997) {
    BytesReader r(Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut)));
    auto got = readMessage(r, 1 << 20);
    ASSERT_FALSE(got.has_value()) << cut;
    // With no body byte at all the read reports plain EOF; after at least one it reports an
    // unexpected EOF.
    EXPECT_EQ(got.error().Text(),
              cut == 8 ? "reading message: EOF" : "reading message: unexpected EOF")
        << cut;
  }
}

TEST(Framing, ABlockIsReadIntoABufferOfTheBlockPool) {
  // A buffer given back to "protocol.pool" is what the next block is read
  // into, so a steady pull recycles its buffers.
  const Bytes block(6000, 0x3C);
  std::vector<uint8_t> mine;
  mine.reserve(kPoolMinSize);
  // Taken before the move. Moving a vector hands over its storage, so this address still
  // identifies the buffer once the pool owns it.
  const uint8_t* p = mine.data();
  pool().put(std::move(mine));
  BytesReader r(rawFrame({0x08, 0x04}, *Response{.ID = 3, .Data = block}.Marshal()));
  auto got = readMessage(r, 1 << 20);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& resp = std::get<Response>(*got);
  EXPECT_EQ(resp.Data, block);
  // The address matches only if the buffer came back from the pool and never had to grow, since a
  // growing vector moves to new storage.
  EXPECT_EQ(resp.Data.data(), p);
}

// The rows follow a frame from its first byte to the decoded body, and the prefix of the error
// text tells which stage failed. Lengths are read as signed: 80 00 is -32768 and 80 00 00 01 is
// -2147483647. The limit of 524288000 is 500 MiB, and 20 00 00 01 lies above it.
TEST(Framing, ReadErrors) {
  Bytes lz4Body = {0, 0, 0, 5};  // names 5 bytes...
  // The high half of the token counts literals, so 0x20 means two of them and no match after them.
  lz4Body.push_back(0x20);       // ...but the block holds 2: a literal run "ab"
  lz4Body.push_back('a');
  lz4Body.push_back('b');
  struct Case {
    const char* what;
    Bytes in;
    std::string want;
  } cases[] = {
      {"nothing", {}, "reading length: EOF"},
      {"half a length", {0x00}, "reading length: unexpected EOF"},
      {"negative header length", {0x80, 0x00}, "negative header length -32768"},
      {"cut header", {0x00, 0x02, 0x08}, "reading header: unexpected EOF"},
      {"bad header", rawFrame({0x0C}, {}),
       "unmarshalling header: proto: Header: wiretype end group for non-group"},
      {"cut message length", {0x00, 0x00, 0x00, 0x00}, "reading message length: unexpected EOF"},
      {"negative message length",
       {0x00, 0x00, 0x80, 0x00, 0x00, 0x01},
       "negative message length -2147483647"},
      {"message length over the limit",
       {0x00, 0x00, 0x20, 0x00, 0x00, 0x01},
       "message length 536870913 exceeds the limit of 524288000"},
      // A claim of 400 MiB with three bytes behind it fails without taking
      // 400 MiB first.
      {"cut message",
       {0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 1, 2, 3},
       "reading message: unexpected EOF"},
      {"unknown compression", rawFrame({0x10, 0x02}, {}), "unknown message compression 2"},
      {"bad message", rawFrame({0x08, 0x03}, {0x00}),
       "unmarshalling message: proto: Request: illegal tag 0 (wire type 0)"},
      {"lz4 body shorter than its prefix", rawFrame({0x10, 0x01}, {0, 0}),
       "decompressing message: lz4: body shorter than its length prefix"},
      {"lz4 length with the top bit set", rawFrame({0x10, 0x01}, {0x80, 0, 0, 0, 0}),
       "decompressing message: lz4: uncompressed length 2147483648 exceeds the limit of "
       "524288000"},
      {"lz4 length more than the block can hold", rawFrame({0x10, 0x01}, {0, 1, 0, 0, 0x10}),
       "decompressing message: lz4: uncompressed length 65536 is more than a block of 1 bytes "
       "can hold"},
      {"lz4 short decode", rawFrame({0x10, 0x01}, lz4Body),
       "decompressing message: lz4: block decodes to 2 bytes where 5 were named"},
      {"lz4 malformed block", rawFrame({0x10, 0x01}, {0, 0, 0, 4, 0xF0, 0xFF}),
       "decompressing message: lz4: malformed block"},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    auto got = readMessage(r);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().Text(), c.want) << c.what;
  }
}

// Type 9 is unknown, yet its four body bytes are consumed before the error is returned. The reader
// then stands at the next frame, so a caller can skip the message and go on.
TEST(Framing, UnknownTypeIsReadWholeAndTheNextFrameStillReads) {
  Bytes in = rawFrame({0x08, 0x09}, {1, 2, 3, 4});
  Bytes next = frameOf(Close{"next"}, CompressNever);
  in.insert(in.end(), next.begin(), next.end());
  BytesReader r(in);
  auto first = readMessage(r);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), errUnknownMessage);
  auto second = readMessage(r);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, Message(Close{"next"}));
}

// The prefix names zero bytes and the block is a single zero token, no literals and no match. The
// result is a Close with default fields, not an error.
TEST(Framing, CompressedBodyOfLengthZeroIsTheEmptyMessage) {
  BytesReader r(rawFrame({0x08, 0x07, 0x10, 0x01}, {0, 0, 0, 0, 0x00}));
  auto got = readMessage(r);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Message(Close{}));
}

// The added prefix must keep the cause reachable through base::Is, and the callback must run on
// failure as well, or whatever the caller releases in it would be lost.
TEST(Framing, WriteFailureIsWrappedAndDoneStillRuns) {
  CapturingWriter w;
  w.fail = base::ErrShortWrite;
  int done = 0;
  auto err = writeMessage(w, Ping{}, CompressNever, [&] { done++; });
  EXPECT_EQ(err.Text(), "writing message: short write");
  EXPECT_TRUE(base::Is(err, base::ErrShortWrite));
  EXPECT_EQ(done, 1);
}

TEST(Framing, CompressionTextForms) {
  EXPECT_EQ(MarshalText(CompressMetadata), "metadata");
  EXPECT_EQ(MarshalText(CompressNever), "never");
  EXPECT_EQ(MarshalText(CompressAlways), "always");
  // A value outside the enum gives empty text. Parsing is just as lenient: matching is
  // case-sensitive, and text it does not know, such as "NEVER", becomes metadata without an error.
  EXPECT_EQ(MarshalText(static_cast<Compression>(5)), "");
  struct Case {
    const char* text;
    Compression want;
  } cases[] = {
      {"metadata", CompressMetadata}, {"true", CompressMetadata},  {"never", CompressNever},
      {"false", CompressNever},       {"always", CompressAlways},  {"Always", CompressMetadata},
      {"", CompressMetadata},         {"NEVER", CompressMetadata},
  };
  for (const auto& c : cases) {
    // Starts at a value other than the fallback, so the metadata rows fail if UnmarshalText leaves
    // its output untouched.
    Compression got = CompressAlways;
    EXPECT_FALSE(UnmarshalText(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tw::protocol
