/*
 * Turns a profile in memory into a gzip-compressed protobuf message, and writes such bytes to a
 * file. encodePprof walks the samples once, giving each new return address a location and each new
 * symbol a function. Text goes into a shared string table, and messages refer to it by index. The
 * table can therefore be written only after everything that adds to it has been encoded. Builder
 * produces the wire bytes, and nested messages are built apart and then added as byte fields.
 */
#include "pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "protocol/wireformat.h"

namespace tw::tarnwick {

namespace {

// Profile message (field numbers of the pprof schema; only those written):
//   Profile   = 1:ValueType* (sample types)  2:Sample*  4:Location*
//               5:Function*  6:string* (table, "" first)  9:time_nanos
//               10:duration_nanos  11:ValueType (period type)  12:period
//   ValueType = 1:type  2:unit                 (string table indexes)
//   Sample    = 1:packed location ids  2:packed values
//   Location  = 1:id  3:address  4:Line*
//   Line      = 1:function id
//   Function  = 1:id  2:name  3:system_name  4:filename  (string indexes)

// Appends protobuf fields to a byte string through the shared wire helpers.
class Builder {
 public:
  void Varint(uint32_t field, uint64_t v) {
    key(field, protocol::kWireVarint);
    put(v);
  }
  void Bytes(uint32_t field, std::string_view b) {
    key(field, protocol::kWireBytes);
    put(b.size());
    out_.append(b);
  }
  // The values go into a builder of their own first, because their total length has to stand
  // before them. A negative value is sent as its 64-bit two's complement, which takes ten bytes.
  template <typename T>
  void Packed(uint32_t field, const std::vector<T>& vs) {
    Builder inner;
    for (T v : vs) inner.put(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  const std::string& Out() const { return out_; }

 private:
  // The field number sits above the three bits of the wire type: field 1 as a byte field is 1 << 3
  // | 2 = 10.
  void key(uint32_t field, protocol::WireType wt) { put((uint64_t{field} << 3) | wt); }
  void put(uint64_t v) {
    // A varint carries seven bits a byte, so 64 bits need at most ten.
    uint8_t buf[10];
    const size_t n = protocol::encodeVarintBep(buf, 0, v);
    out_.append(reinterpret_cast<const char*>(buf), n);
  }
  std::string out_;
};

class Strings {
 public:
  // Takes index 0 for the empty string, as the format demands.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    // The size before insertion is the index the new string gets in list_, so a repeated string
    // returns its first index and adds nothing.
    auto [it, added] = ids_.try_emplace(s, static_cast<int64_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

struct Symbol {
  std::string name;        // demangled; empty when unknown
  std::string systemName;  // as linked
  std::string file;        // the object that holds it
};

Symbol symbolize(uintptr_t pc) {
  Dl_info info{};
  // An address without a known symbol gives an empty Symbol, which the caller recognises by its
  // empty systemName.
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return {};
  Symbol s{info.dli_sname, info.dli_sname, info.dli_fname ? info.dli_fname : ""};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as main, fails to demangle and stays as linked.
  if (status == 0 && demangled != nullptr) s.name = demangled;
  std::free(demangled);
  return s;
}

std::string valueType(Strings& strs, const pprofValueType& t) {
  Builder b;
  b.Varint(1, static_cast<uint64_t>(strs.Index(t.type)));
  b.Varint(2, static_cast<uint64_t>(strs.Index(t.unit)));
  return b.Out();
}

base::Result<std::string> gzip(std::string_view in) {
  z_stream z{};
  // 16 + window bits: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail(base::NewError("gzip: init failed"));
  }
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream; any
  // result but Z_STREAM_END is reported as an error.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return base::Fail(base::NewError(fmt::format("gzip: deflate returned {}", rc)));
  return out;
}

}  // namespace

base::Result<std::string> encodePprof(const pprofProfile& p) {
  Strings strs;
  Builder prof;
  for (const auto& t : p.sampleTypes) prof.Bytes(1, valueType(strs, t));

  std::map<uintptr_t, uint64_t> locationIds;  // by return address
  std::map<std::string, uint64_t> functionIds;
  Builder locations, functions;
  auto locationOf = [&](uintptr_t ret) {
    // Ids count from 1, since 0 means no location in the format. An address met again returns its
    // first id without being symbolised twice.
    auto [it, added] = locationIds.try_emplace(ret, locationIds.size() + 1);
    if (!added) return it->second;
    // A return address points after the call; one byte back is inside it.
    const uintptr_t pc = ret > 0 ? ret - 1 : ret;
    Builder loc;
    loc.Varint(1, it->second);
    loc.Varint(3, pc);
    const Symbol sym = symbolize(pc);
    if (!sym.systemName.empty()) {
      // Two addresses within one function make two locations that share one function entry, keyed
      // by the linked name.
      auto [fit, newFn] = functionIds.try_emplace(sym.systemName, functionIds.size() + 1);
      if (newFn) {
        Builder fn;
        fn.Varint(1, fit->second);
        fn.Varint(2, static_cast<uint64_t>(strs.Index(sym.name)));
        fn.Varint(3, static_cast<uint64_t>(strs.Index(sym.systemName)));
        fn.Varint(4, static_cast<uint64_t>(strs.Index(sym.file)));
        functions.Bytes(5, fn.Out());
      }
      Builder line;
      line.Varint(1, fit->second);
      loc.Bytes(4, line.Out());
    }
    locations.Bytes(4, loc.Out());
    return it->second;
  };

  for (const auto& s : p.samples) {
    std::vector<uint64_t> ids;
    ids.reserve(s.stack.size());
    for (uintptr_t ret : s.stack) ids.push_back(locationOf(ret));
    Builder sample;
    sample.Packed(1, ids);
    sample.Packed(2, s.values);
    prof.Bytes(2, sample.Out());
  }
  // Locations and functions were collected apart while the samples were written. Protobuf accepts
  // fields in any order, so joining the three strings yields one valid message.
  std::string body = prof.Out() + locations.Out() + functions.Out();
  // Must come before the loop over the string table: it may add the type and unit, which would
  // otherwise have indexes but no entries.
  const std::string periodType = valueType(strs, p.periodType);
  Builder tail;
  // A string's index is its position among these fields, so they go out in list order, the empty
  // one included.
  for (const auto& s : strs.List()) tail.Bytes(6, s);
  tail.Varint(9, static_cast<uint64_t>(p.timeNanos));
  tail.Varint(10, static_cast<uint64_t>(p.durationNanos));
  tail.Bytes(11, periodType);
  tail.Varint(12, static_cast<uint64_t>(p.period));
  return gzip(body + tail.Out());
}

base::Error writeProfileFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return base::SysError("create " + path, errno);
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Saved at once, because fclose may overwrite errno.
  const int writeErr = errno;
  // Buffered data may reach the disk only here, so a full disk can show up as a failed close.
  // After a failed write, the earlier error is the one reported.
  if (std::fclose(f) != 0 && wrote) return base::SysError("close " + path, errno);
  if (!wrote) return base::SysError("write " + path, writeErr);
  return {};
}

}  // namespace tw::tarnwick
