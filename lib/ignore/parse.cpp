#include "ignore/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "fs/util.h"
#include "ignore/ignore.h"

namespace tw::ignore {

const base::Error ErrIncludeOutsideFolder = base::NewError("include file outside the folder");

// ---- Change detection ----

bool modtimeChecker::Changed() {
  for (const auto& [key, e] : modtimes_) {
    auto info = e.fs->Stat(key.second);
    if (!info || !(*info)->ModTime().Equal(e.modTime)) return true;
  }
  return false;
}

void modtimeChecker::Remember(const std::shared_ptr<fs::Filesystem>& fs, std::string_view name,
                              base::Time modTime) {
  modtimes_.insert_or_assign({fs.get(), std::string(name)}, Entry{fs, modTime});
}

bool modtimeChecker::Seen(const fs::Filesystem* fs, std::string_view name) {
  return modtimes_.contains(std::pair<const fs::Filesystem*, std::string>(fs, name));
}

namespace {

// ---- Lines ----

// Splits a stream into lines at "\n", dropping a "\r" before the "\n".
// Reads in small chunks and keeps only the unfinished line, so a parse
// costs what its input costs. Stops for good at the end, at a read failure
// (the unfinished line is lost) or at a line longer than kMaxLineBytes.
class LineReader {
 public:
  explicit LineReader(base::Reader& r) : r_(r) {}

  bool Next(std::string* line) {
    while (!done_) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        take(std::string_view(buf_).substr(start_, nl - start_), line);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buf_.size();
      const size_t pending = buf_.size() - start_;
      if (eof_) {
        done_ = true;
        if (pending == 0 || pending > kMaxLineBytes) return false;
        take(std::string_view(buf_).substr(start_), line);
        return true;
      }
      if (pending > kMaxLineBytes) {  // a line end will not come in time
        done_ = true;
        return false;
      }
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      // Never more than one byte past the longest line.
      std::array<uint8_t, kChunkBytes> chunk;
      const size_t want = std::min(chunk.size(), kMaxLineBytes + 1 - pending);
      auto n = r_.Read(std::span(chunk).first(want));
      if (n) {
        buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
      } else if (base::Is(n.error(), base::ErrEOF)) {
        eof_ = true;
      } else {
        done_ = true;
      }
    }
    return false;
  }

 private:
  static constexpr size_t kChunkBytes = 4096;

  static void take(std::string_view s, std::string* line) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    line->assign(s);
  }

  base::Reader& r_;
  std::string buf_;     // the unfinished line from start_, then what follows
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no "\n" from start_ up to here
  bool eof_ = false;
  bool done_ = false;
};

// Unicode white space.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (!isSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + static_cast<size_t>(n);
    }
    i += static_cast<size_t>(n);
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// ---- Patterns ----

constexpr std::string_view kInclude = "#include";

// Compiles one pattern text (prefixes, anchoring) into one or two patterns.
base::Error addPattern(std::string_view text, std::vector<Pattern>& out) {
  uint8_t result = kResultIgnored;
  bool negated = false;
  bool folded = false;
  bool deletable = false;
  for (;;) {
    if (!negated && text.starts_with("!")) {
      negated = true;
      result &= static_cast<uint8_t>(~kResultIgnored);
      text.remove_prefix(1);
    } else if (!folded && text.starts_with("(?i)")) {
      folded = true;
      result |= kResultFoldCase;
      text.remove_prefix(4);
    } else if (!deletable && text.starts_with("(?d)")) {
      deletable = true;
      result |= kResultDeletable;
      text.remove_prefix(4);
    } else {
      break;
    }
  }
  std::string t = folded ? foldCase(text) : std::string(text);

  auto add = [&](std::string pattern, std::string_view glob) -> base::Error {
    std::string shown = pattern;
    auto p = compilePattern(std::move(pattern), glob, shown, result);
    if (!p) return p.error();
    out.push_back(std::move(*p));
    return {};
  };
  if (t.starts_with("/")) return add(t, std::string_view(t).substr(1));
  if (t.starts_with("**/")) {
    if (auto err = add(t, t)) return err;
    std::string rest = t.substr(3);
    return add(rest, rest);
  }
  if (auto err = add(t, t)) return err;
  std::string anyDepth = "**/" + t;
  return add(anyDepth, anyDepth);
}

// A pattern line, expanded by its end: "x/**" as it stands, "x/" as what
// lies below x, anything else as itself and everything below it.
base::Error addPatternLine(std::string_view line, std::vector<Pattern>& out) {
  if (line.ends_with("/**")) return addPattern(line, out);
  if (line.ends_with("/")) return addPattern(std::string(line) + "**", out);
  if (auto err = addPattern(line, out)) return err;
  return addPattern(std::string(line) + "/**", out);
}

}  // namespace

// ---- Files ----

base::Result<OpenedFile> loadIgnoreFile(fs::Filesystem& fs, std::string_view name) {
  auto file = fs.Open(name);
  if (!file) return base::Fail(file.error());
  auto info = (*file)->Stat();
  if (!info) {
    (*file)->Close();
    return base::Fail(info.error());
  }
  return OpenedFile{std::move(*file), std::move(*info)};
}

base::Result<std::vector<Pattern>> loadParseIncludeFile(const std::shared_ptr<fs::Filesystem>& fs,
                                                        std::string_view path, ChangeDetector& cd,
                                                        SeenLines& seen, int depth) {
  if (depth > kMaxIncludeDepth) {
    return base::Fail(
        base::NewError(fmt::format("include files nested deeper than {}", kMaxIncludeDepth)));
  }
  // Only files below the folder root by whole elements: an ignore file must
  // not make the daemon read files elsewhere.
  auto name = fs::Canonicalize(path);
  if (!name) {
    return base::Fail(base::Is(name.error(), fs::ErrNotRelative) ? ErrIncludeOutsideFolder
                                                                 : name.error());
  }
  if (*name == ".") return base::Fail(ErrIncludeOutsideFolder);
  if (cd.Seen(fs.get(), *name)) {
    return base::Fail(
        base::NewError(fmt::format("multiple include of ignore file {}", base::Quote(*name))));
  }
  auto opened = loadIgnoreFile(*fs, *name);
  if (!opened) return base::Fail(opened.error());
  cd.Remember(fs, *name, opened->info->ModTime());
  auto parsed = parseIgnoreFile(fs, *opened->file, *name, cd, seen, depth);
  opened->file->Close();
  if (!parsed) return base::Fail(parsed.error());
  return std::move(parsed->patterns);
}

base::Result<ParsedFile> parseIgnoreFile(const std::shared_ptr<fs::Filesystem>& fs, base::Reader& r,
                                         std::string_view current, ChangeDetector& cd,
                                         SeenLines& seen, int depth) {
  ParsedFile out;
  LineReader lines(r);
  std::string raw;
  while (lines.Next(&raw)) {
    std::string line(trimSpace(raw));
    out.lines.push_back(line);
    if (!seen.insert(line).second) continue;
    if (line.empty() || line.starts_with("//")) continue;

    if (line.starts_with(kInclude)) {
      if (line.size() == kInclude.size() ||
          (line[kInclude.size()] != ' ' && line[kInclude.size()] != '\t')) {
        return base::Fail(base::NewError(
            fmt::format("invalid include line {}: no file name", base::Quote(line))));
      }
      std::string_view arg = trimSpace(std::string_view(line).substr(kInclude.size() + 1));
      std::string path = fs::cleanPath(dirName(current) + "/" + std::string(arg));
      auto included = loadParseIncludeFile(fs, path, cd, seen, depth + 1);
      if (!included) {
        return base::Fail(base::NewErrorWithCause(
            fmt::format("failed to load include file {}: {}", path, included.error().Text()),
            included.error()));
      }
      for (Pattern& p : *included) out.patterns.push_back(std::move(p));
      continue;
    }

    if (auto err = addPatternLine(line, out.patterns)) return base::Fail(err);
  }
  return out;
}

}  // namespace tw::ignore
