/*
 * Builds and takes apart tagged file names, finds a file's versions, and does the path and
 * parameter work the strategies share. Tags go before the last extension, but an older form with
 * the tag at the very end is still recognised when searching and when extracting a tag. Splitting
 * a name refuses that older form. Path helpers treat "." and a missing directory alike, so results
 * stay relative without a leading "./".
 */
#include "versioner/util.h"

#include <re2/re2.h>

#include <charconv>

#include "base/quote.h"
#include "fs/util.h"
#include "util/utils.h"
#include "versioner/debug.h"
#include "versioner/internal.h"

namespace tw::versioner {

const base::Error ErrSymlink = base::NewError("bug: attempting to version a symlink");

namespace {

// The last extension of a path: from the last "." of its last element.
std::string_view extOf(std::string_view path) {
  // Stopping at the slash keeps a dot in a directory name from counting: "dot.dir/plain" has no
  // extension. The result points into the argument's storage.
  for (size_t i = path.size(); i > 0; i--) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

const RE2& tagPattern() {
  // Latin-1 makes every byte one character, so names that are not valid
  // UTF-8 match the way valid ones do.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    // The greedy start prefers the last "~", and the tag may hold neither "~" nor ".". At most one
    // extension may follow, so "a~b.c.d" does not match, while "report.pdf~T" does, with nothing
    // after the tag.
    return new RE2(R"(.*~([^~.]+)(?:\.[^.]+)?$)", opts);
  }();
  return *re;
}

}  // namespace

std::string TagFilename(std::string_view path, std::string_view tag) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view file = path.substr(dir.size());
  // For ".bashrc" the extension is the whole name, which leaves an empty stem and gives
  // "~T.bashrc".
  std::string_view ext = extOf(file);
  std::string out(dir);
  out.append(file.substr(0, file.size() - ext.size())).append("~").append(tag).append(ext);
  return out;
}

std::string ExtractTag(std::string_view path) {
  // Only the file's own name: a tag-like directory above it tags nothing.
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  std::string tag;
  if (!RE2::PartialMatch(path, tagPattern(), &tag)) return {};
  return tag;
}

std::pair<std::string, std::string> UntagFilename(std::string_view path) {
  std::string_view ext = extOf(path);
  std::string tag = ExtractTag(path);
  if (tag.empty()) return {};
  // The older form: the tag ends the extension and cannot be split off.
  if (ext.ends_with(tag)) return {};
  // The extra 1 is the "~". For "dir/report~20240131-235959.pdf", 4 + 15 + 1 = 20 of 30 characters
  // are cut, leaving "dir/report", to which ".pdf" is added back.
  size_t cut = ext.size() + tag.size() + 1;
  if (cut > path.size()) return {};
  std::string name(path.substr(0, path.size() - cut));
  name.append(ext);
  return {std::move(name), std::move(tag)};
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return fs::cleanPath(path.substr(0, slash));
}

std::string baseOf(std::string_view path) { return fs::baseName(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir == "." || dir.empty()) return std::string(name);
  std::string out(dir);
  out.append("/").append(name);
  return out;
}

// Times within the same second share a tag, and the same instant gives the same tag whatever zone
// t carries.
std::string tagOf(const base::Time& t) { return t.Local().Format(TimeFormat); }

base::Result<Archivable> lookUpArchivable(fs::Filesystem& fs, std::string_view path) {
  auto canon = fs::Canonicalize(path);
  if (!canon) return base::Fail(canon.error());
  // Lstat looks at the link itself, so a symbolic link is refused below and not mistaken for its
  // target.
  auto info = fs.Lstat(*canon);
  if (!info) {
    if (fs::IsNotExist(info.error())) {
      l().Debugf("not archiving nonexistent file {}", base::Quote(*canon));
      // A null info with a valid path tells the caller there is nothing to archive, as distinct
      // from a failure.
      return Archivable{*canon, nullptr};
    }
    return base::Fail(info.error());
  }
  if ((*info)->IsSymlink()) return base::Fail(ErrSymlink);
  return Archivable{*canon, *info};
}

std::optional<std::vector<std::string>> findAllVersions(fs::Filesystem& fs, std::string_view dir,
                                                        std::string_view base) {
  std::string escDir = dir == "." ? std::string(".") : fs::GlobEscape(dir);
  // The name is escaped before the tag pattern is added, so brackets in a file name match
  // literally while those of the pattern stay active.
  std::string escBase = fs::GlobEscape(base);
  const std::string patterns[] = {
      joinPath(escDir, TagFilename(escBase, kTagGlobPattern)),
      joinPath(escDir, escBase + "~" + std::string(kTagGlobPattern)),
  };
  std::vector<std::string> all;
  for (const auto& pattern : patterns) {
    auto res = fs.Glob(pattern);
    if (res.err) {
      l().Warnf("globbing: {} for {}", res.err, base::Quote(pattern));
      // No value means the search failed; an empty list means there are no versions. A partial
      // list is never returned.
      return std::nullopt;
    }
    all.insert(all.end(), res.matches.begin(), res.matches.end());
  }
  // For a name without an extension both patterns are the same, so each match would otherwise
  // appear twice.
  return util::UniqueStrings(all);
}

std::optional<int64_t> parseDecimal(std::string_view text, int64_t lo, int64_t hi) {
  // from_chars reads a minus sign but no plus, so one plus is dropped here. The second check stops
  // "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All of the text must be used, which rejects "5x" and "1.5"; a number too large for 64 bits
  // sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

int64_t paramOr(const Params& params, std::string_view key, int64_t lo, int64_t hi, int64_t def) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return def;
  // A number outside the range gives def and is not clamped to the nearest bound.
  return parseDecimal(it->second, lo, hi).value_or(def);
}

}  // namespace tw::versioner
