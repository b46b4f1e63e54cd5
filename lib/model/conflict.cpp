#include "model/conflict.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/base32.h"
#include "base/format.h"
#include "fs/util.h"
#include "model/debug.h"

namespace tw::model {

namespace {

constexpr std::string_view kConflictMarker = ".sync-conflict-";
// Matches the date, time and modifier of a conflict copy. Split so that the
// compiler does not read "??-" as a trigraph.
constexpr std::string_view kConflictGlob = ".sync-conflict-????????" "-??????*";
constexpr std::string_view kStampLayout = "20060102-150405";
// The text of a non-zero short ID.
constexpr size_t kShortIDChars = 7;

// The name split before the extension of its last element.
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string_view lastElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Removes the file; one already gone is no failure.
base::Error removeIfThere(fs::Filesystem& fs, std::string_view name) {
  auto err = fs.Remove(name);
  if (err && !fs::IsNotExist(err)) return err;
  return {};
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether middle is exactly what conflictName puts between a name's stem
// and its extension: the marker, "YYYYMMDD-HHMMSS-" and a short ID's text
// (seven base32 characters, or none for the zero ID).
bool isConflictMiddle(std::string_view middle) {
  if (!middle.starts_with(kConflictMarker)) return false;
  middle.remove_prefix(kConflictMarker.size());
  constexpr size_t kStamp = kStampLayout.size();
  if (middle.size() < kStamp + 1 || middle[8] != '-' || middle[kStamp] != '-') return false;
  if (!isDigits(middle.substr(0, 8)) || !isDigits(middle.substr(9, 6))) return false;
  std::string_view id = middle.substr(kStamp + 1);
  if (!id.empty() && id.size() != kShortIDChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return base::kBase32Alphabet.find(c) != std::string_view::npos;
  });
}

// Removes the oldest conflict copies of name beyond maxConflicts. The glob
// also matches the copies of other names (those of "notes.txt" for
// "notes"), which are left alone.
void pruneConflicts(fs::Filesystem& fs, std::string_view name, int maxConflicts,
                    std::string_view runner) {
  auto [stem, ext] = splitExt(name);
  std::string pattern = fs::GlobEscape(stem);
  pattern.append(kConflictGlob).append(fs::GlobEscape(ext));
  auto found = fs.Glob(pattern);
  if (found.err) {
    l().Debugln(runner, "globbing for conflicts", found.err);
    return;
  }
  const size_t around = stem.size() + ext.size();
  std::erase_if(found.matches, [&](std::string_view m) {
    return m.size() < around || !m.starts_with(stem) || !m.ends_with(ext) ||
           !isConflictMiddle(m.substr(stem.size(), m.size() - around));
  });
  if (found.matches.size() <= static_cast<size_t>(maxConflicts)) return;
  // The stamp sorts by time, so the newest come first.
  std::sort(found.matches.begin(), found.matches.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(maxConflicts); i < found.matches.size(); i++) {
    if (auto err = fs.Remove(found.matches[i])) {
      l().Debugln(runner, "removing extra conflict", err);
    }
  }
}

}  // namespace

bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement,
                protocol::ShortID own) {
  if (current.Concurrent(replacement)) return true;
  return replacement.Counter(own) > current.Counter(own);
}

std::string conflictName(std::string_view name, const base::Time& when, std::string_view modifier) {
  auto [stem, ext] = splitExt(name);
  std::string out(stem);
  out.append(kConflictMarker)
      .append(when.Local().Format(kStampLayout))
      .append("-")
      .append(modifier)
      .append(ext);
  return out;
}

base::Error moveForConflict(fs::Filesystem& fs, std::string_view name, std::string_view modifier,
                            int maxConflicts, const base::Time& now, std::string_view runner) {
  if (lastElement(name).find(kConflictMarker) != std::string_view::npos) {
    l().Infoln("Conflict for", name, "which is already a conflict copy; not copying again.");
    return removeIfThere(fs, name);
  }
  if (maxConflicts == 0) return removeIfThere(fs, name);

  base::Error err = fs.Rename(name, conflictName(name, now, modifier));
  if (fs::IsNotExist(err)) err = {};
  // Older copies are pruned even when this move failed.
  if (maxConflicts > 0) pruneConflicts(fs, name, maxConflicts, runner);
  return err;
}

}  // namespace tw::model
