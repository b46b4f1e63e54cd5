#include "auto/assetgen.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"

namespace tw::auto_::gen {

namespace {

namespace stdfs = std::filesystem;

// The operating-system byte of a gzip header meaning "unknown".
constexpr int kOSUnknown = 255;

base::Result<std::string> readWhole(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::NewError("open " + p.string() + ": cannot read"));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::NewError("read " + p.string() + ": failed"));
  return ss.str();
}

// A C string literal of s: printable ASCII as it stands, every other byte as
// a three-digit octal escape (which cannot run into the next character).
std::string cLiteral(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would start a trigraph
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

// Adds one file's content and modification time to t and newest.
base::Result<void> addFile(GeneratedTable& t, int64_t& newest, const stdfs::path& p,
                           std::string key, bool vendorText) {
  auto content = readWhole(p);
  if (!content) return base::Fail(content.error());
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return base::Fail(base::NewError("stat " + p.string() + ": failed"));
  }
  newest = std::max<int64_t>(newest, st.st_mtim.tv_sec);
  t.files.emplace_back(std::move(key), GzipMember(vendorText ? VendorText(*content) : *content));
  return {};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

base::Result<void> addVendor(GeneratedTable& t, int64_t& newest, const VendorInput& v) {
  auto list = readWhole(v.list);
  if (!list) return base::Fail(list.error());
  std::istringstream lines(*list);
  std::string line;
  for (int n = 1; std::getline(lines, line); n++) {
    std::istringstream fields(line);
    std::string file, key, extra;
    fields >> file >> key >> extra;
    if (file.empty() || file[0] == '#') continue;
    if (key.empty() || !extra.empty() || key[0] == '/' || file[0] == '/' ||
        key.find("..") != std::string::npos || file.find("..") != std::string::npos) {
      return base::Fail(base::NewError(fmt::format("{}:{}: expected \"<file> <key>\"", v.list, n)));
    }
    const stdfs::path p = stdfs::path(v.root) / file;
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) {
      return base::Fail(base::NewError(
          fmt::format("{}: missing (listed in {}); run scripts/deps to install the web libraries",
                      p.string(), v.list)));
    }
    const bool text = endsWith(key, ".js") || endsWith(key, ".css");
    auto r = addFile(t, newest, p, v.prefix + key, text);
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::string VendorText(std::string content) {
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' ||
                              content.back() == ' ' || content.back() == '\t')) {
    content.pop_back();
  }
  const size_t start = content.rfind('\n') + 1;  // 0 when there is one line
  std::string_view last = std::string_view(content).substr(start);
  if (last.starts_with("//# sourceMappingURL=") || last.starts_with("//@ sourceMappingURL=") ||
      (last.starts_with("/*# sourceMappingURL=") && last.ends_with("*/"))) {
    content.resize(start);
  }
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  return content;
}

std::string GzipMember(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    base::Bug("gzip: deflateInit2 failed");
  }
  gz_header h{};
  h.os = kOSUnknown;
  deflateSetHeader(&z, &h);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) base::Bug("gzip: deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

base::Result<std::optional<int64_t>> ParseSourceDateEpoch(const char* value) {
  if (value == nullptr || *value == 0) return std::optional<int64_t>();
  std::string_view v(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return base::Fail(
        base::NewError("SOURCE_DATE_EPOCH: not a number of seconds: " + std::string(v)));
  }
  return std::optional<int64_t>(n);
}

base::Result<GeneratedTable> BuildTable(const std::vector<ThemeInput>& themes,
                                        std::optional<int64_t> sourceDateEpoch,
                                        const std::vector<VendorInput>& vendors) {
  GeneratedTable t;
  std::set<std::string> names;
  int64_t newest = 0;
  for (const auto& theme : themes) {
    if (theme.name.empty() || theme.name.find('/') != std::string::npos) {
      return base::Fail(base::NewError("bad theme name \"" + theme.name + "\""));
    }
    if (!names.insert(theme.name).second) {
      return base::Fail(base::NewError("theme \"" + theme.name + "\" given twice"));
    }
    std::error_code ec;
    stdfs::recursive_directory_iterator it(theme.dir,
                                           stdfs::directory_options::follow_directory_symlink, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string rel = it->path().lexically_relative(theme.dir).generic_string();
      auto r = addFile(t, newest, it->path(), theme.name + "/" + rel, false);
      if (!r) return base::Fail(r.error());
    }
    if (ec) return base::Fail(base::NewError("reading " + theme.dir + ": " + ec.message()));
  }
  for (const auto& v : vendors) {
    auto r = addVendor(t, newest, v);
    if (!r) return base::Fail(r.error());
  }
  std::sort(t.files.begin(), t.files.end());
  auto dup = std::adjacent_find(t.files.begin(), t.files.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; });
  if (dup != t.files.end()) {
    return base::Fail(base::NewError("key \"" + dup->first + "\" given twice"));
  }
  t.generationTime = sourceDateEpoch.value_or(newest);
  return t;
}

std::string Blob(const GeneratedTable& t) {
  std::string out;
  for (const auto& [_, gz] : t.files) out += gz;
  return out;
}

std::string IndexSource(const GeneratedTable& t, std::string_view blobPath, std::string_view fn) {
  const std::string blob = Blob(t);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(blob.data()), static_cast<uInt>(blob.size()));
  const std::string sym = "tw_assets_blob_" + std::string(fn);
  std::string s;
  s += "// Generated by the asset table generator; do not edit.\n";
  s += "#include \"auto/table.h\"\n\n";
  // The digest is part of the source, so a changed blob is a changed
  // source to every compiler cache, though .incbin hides the blob itself.
  s += fmt::format("// The blob: {} bytes, CRC-32 {:08x}.\n", blob.size(), crc);
  std::string gasPath;
  for (char c : blobPath) {
    if (c == '"' || c == '\\') gasPath.push_back('\\');
    gasPath.push_back(c);
  }
  s += "__asm__(\n";
  for (const std::string& line :
       {std::string(".pushsection .rodata"), std::string(".balign 16"), sym + ":",
        ".incbin \"" + gasPath + "\"", std::string(".byte 0"), std::string(".popsection")}) {
    s += "    " + cLiteral(line + "\n") + "\n";
  }
  s += ");\n\n";
  s += fmt::format("extern \"C\" const unsigned char {}[];\n\n", sym);
  s += fmt::format("static const char kDigest[] = \"{}:{:08x}\";\n\n", blob.size(), crc);
  s += "namespace tw::auto_::internal {\n\nnamespace {\n\n";
  s += "const TableEntry kEntries[] = {\n";
  uint64_t off = 0;
  for (const auto& [key, gz] : t.files) {
    s += fmt::format("    {{{}, {}, {}}},\n", cLiteral(key), off, gz.size());
    off += gz.size();
  }
  if (t.files.empty()) s += "    {nullptr, 0, 0},\n";
  s += "};\n\n}  // namespace\n\n";
  s += fmt::format("const EmbeddedTable& {}() {{\n", fn);
  s += "  (void)kDigest;\n";
  s += fmt::format("  static const EmbeddedTable t{{kEntries, {}, {}, {}}};\n", t.files.size(), sym,
                   t.generationTime);
  s += "  return t;\n}\n\n}  // namespace tw::auto_::internal\n";
  return s;
}

}  // namespace tw::auto_::gen
