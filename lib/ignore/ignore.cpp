/*
 * Holds the ignore patterns of a folder and answers whether a path matches them. Load and Parse
 * feed parseLocked, which swaps in a new pattern list, hash and empty cache when the patterns
 * differ from those held. Match consults the cache, then the list, and stores what it found. With
 * caching on, a thread started by New drops idle entries until Stop or destruction. Parses,
 * lookups and that thread share the state in Impl under one mutex. WriteIgnores stands apart and
 * only writes the file.
 */
#include "ignore/ignore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/quote.h"
#include "base/select.h"
#include "fs/tempname.h"
#include "ignore/glob.h"
#include "ignore/parse.h"
#include "ignore/pattern.h"
#include "ignore/peer.h"
#include "osutil/atomic.h"
#include "sync/sync.h"

namespace tw::ignore {

namespace {

// A reader over a text held in memory.
class textReader final : public base::Reader {
 public:
  explicit textReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (s_.empty()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.begin(), n, buf.begin());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Together with std::equal_to<>, is_transparent lets find and contains take a string_view without
// building a std::string for the lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct cacheEntry {
  uint8_t result = 0;
  base::Time access;  // last lookup or store
};

// Match results of one pattern list; dropped as a whole when the list
// changes, so it never answers for older patterns.
using matchCache = std::unordered_map<std::string, cacheEntry, StringHash, std::equal_to<>>;

}  // namespace

Option WithCache(bool on) {
  return [on](Settings& s) { s.withCache = on; };
}

struct Matcher::Impl {
  Impl(std::shared_ptr<fs::Filesystem> f, const Settings& s, base::Clock& c)
      : fs(std::move(f)), withCache(s.withCache), clock(c) {}
  ~Impl() {
    // Stopping first makes cleanLoop return, so the join can end. The thread uses mu and cache
    // through a raw pointer and must be gone before they are.
    stop();
    if (cleaner.joinable()) cleaner.join();
  }

  // The parse behind Load and Parse; mu must be held.
  base::Error parseLocked(base::Reader& r, std::string_view file);
  // Waits on the clock and drops idle cache entries until stopped.
  void cleanLoop(base::Context ctx);

  // Set at construction.
  const std::shared_ptr<fs::Filesystem> fs;
  const bool withCache;
  base::Clock& clock;
  std::function<void()> stop = [] {};

  // Guarded by mu.
  sync::Mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<const PatternList> patterns = std::make_unique<PatternList>();
  std::unique_ptr<matchCache> cache;
  std::string curHash;
  modtimeChecker changeDetector;
  bool skipIgnoredDirs = true;

  // Last, so it ends before the state above goes.
  std::thread cleaner;
};

base::Error Matcher::Impl::parseLocked(base::Reader& r, std::string_view file) {
  SeenLines seen;
  auto parsed = parseIgnoreFile(fs, r, file, changeDetector, seen);
  std::vector<Pattern> newPatterns;
  if (parsed) {
    lines = std::move(parsed->lines);
    newPatterns = std::move(parsed->patterns);
  } else {
    // A failed parse leaves no lines and no patterns, so nothing of the previous list stays in
    // force.
    lines.clear();
  }
  std::string hash = hashPatterns(newPatterns);
  // With the same patterns the compiled list and the warm cache stay. The lines were replaced
  // above regardless, since the text can differ without changing the patterns.
  if (hash == curHash) return parsed ? base::Error() : parsed.error();

  skipIgnoredDirs = true;
  for (const Pattern& p : newPatterns) {
    if ((p.result & kResultIgnored) == 0) {
      skipIgnoredDirs = false;
      break;
    }
  }
  curHash = std::move(hash);
  patterns = std::make_unique<const PatternList>(std::move(newPatterns));
  if (withCache) cache = std::make_unique<matchCache>();
  return parsed ? base::Error() : parsed.error();
}

void Matcher::Impl::cleanLoop(base::Context ctx) {
  // Sweeping at half the limit means an entry goes about one and a half limits after its last use
  // at the latest: just under the limit at one sweep, it falls at the next.
  base::Timer timer = clock.NewTimer(kCacheMaxIdle / 2);
  for (;;) {
    if (base::Select(ctx.OnDone(), timer.C().OnRecv()) == 0) return;
    sync::LockGuard g(mu);
    if (cache) {
      base::Time now = clock.Now();
      std::erase_if(*cache,
                    [&](const auto& kv) { return now.Sub(kv.second.access) > kCacheMaxIdle; });
    }
    timer.Reset(kCacheMaxIdle / 2);
  }
}

Matcher::Matcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Matcher::~Matcher() = default;

std::shared_ptr<Matcher> New(std::shared_ptr<fs::Filesystem> fs, std::initializer_list<Option> opts,
                             base::Clock& clock) {
  Settings s;
  for (const Option& o : opts) o(s);
  auto impl = std::make_unique<Matcher::Impl>(std::move(fs), s, clock);
  if (impl->withCache) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    impl->stop = cancel;
    // Moving the unique_ptr into the Matcher leaves the Impl where it is, so p stays valid until
    // ~Impl joins the thread.
    Matcher::Impl* p = impl.get();
    impl->cleaner = std::thread([p, ctx] { p->cleanLoop(ctx); });
  }
  return std::make_shared<Matcher>(std::move(impl));
}

base::Error Matcher::Load(std::string_view file) {
  Impl& m = *impl_;
  sync::LockGuard g(m.mu);
  if (m.changeDetector.Seen(m.fs.get(), file) && !m.changeDetector.Changed()) return {};
  auto opened = loadIgnoreFile(*m.fs, file);
  if (!opened) {
    // Parsing an empty text clears the old patterns, so a file that cannot be opened does not
    // leave them in force; the caller gets the open error.
    textReader empty("");
    m.parseLocked(empty, file);
    return opened.error();
  }
  m.changeDetector.Reset();
  base::Error err = m.parseLocked(*opened->file, file);
  // Only a successful parse is remembered; after a failure the next Load reads the file again.
  if (!err) m.changeDetector.Remember(m.fs, file, opened->info->ModTime());
  opened->file->Close();
  return err;
}

base::Error Matcher::Parse(base::Reader& r, std::string_view file) {
  Impl& m = *impl_;
  sync::LockGuard g(m.mu);
  // Files remembered by an earlier parse are not includes of this one, and
  // what Load read is no longer what the matcher holds.
  m.changeDetector.Reset();
  return m.parseLocked(r, file);
}

Result Matcher::Match(std::string_view path) {
  if (path == ".") return {};
  Impl& m = *impl_;
  sync::LockGuard g(m.mu);
  if (m.patterns->empty()) return {};
  if (m.cache) {
    if (auto it = m.cache->find(path); it != m.cache->end()) {
      it->second.access = m.clock.Now();
      return Result{it->second.result};
    }
  }
  uint8_t res =
      base::ValidUTF8(path) ? m.patterns->Match(path) : m.patterns->Match(validPath(path));
  // The key is the path as given, not its repaired form, so a repeated lookup hits without
  // validating it again.
  if (m.cache) m.cache->insert_or_assign(std::string(path), cacheEntry{res, m.clock.Now()});
  return Result{res};
}

bool Matcher::ShouldIgnore(std::string_view path) {
  // The name checks come first and need no lock. A hit there bypasses the patterns, so no "!"
  // pattern can bring such a path back.
  return fs::IsTemporary(path) || fs::IsInternal(path) || Match(path).IsIgnored();
}

bool Matcher::SkipIgnoredDirs() {
  sync::LockGuard g(impl_->mu);
  return impl_->skipIgnoredDirs;
}

std::vector<std::string> Matcher::Lines() {
  sync::LockGuard g(impl_->mu);
  return impl_->lines;
}

std::vector<std::string> Matcher::Patterns() {
  sync::LockGuard g(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->patterns->patterns().size());
  for (const Pattern& p : impl_->patterns->patterns()) out.push_back(p.String());
  return out;
}

std::string Matcher::Hash() {
  sync::LockGuard g(impl_->mu);
  return impl_->curHash;
}

std::string Matcher::String() {
  return fmt::format("Matcher/[{}]@{}", fmt::join(Patterns(), " "), static_cast<void*>(this));
}

// Ends the cleaner without waiting for it; matching still works, but idle entries are no longer
// dropped. ~Impl calls stop again, so it must bear repeated calls.
void Matcher::Stop() { impl_->stop(); }

size_t MatcherPeer::cacheSize(Matcher& m) {
  sync::LockGuard g(m.impl_->mu);
  return m.impl_->cache ? m.impl_->cache->size() : 0;
}

const PatternList& MatcherPeer::patterns(Matcher& m) {
  // The lock ends with the return, so the reference holds only until a parse replaces the list.
  sync::LockGuard g(m.impl_->mu);
  return *m.impl_->patterns;
}

bool MatcherPeer::cached(Matcher& m, std::string_view path) {
  sync::LockGuard g(m.impl_->mu);
  return m.impl_->cache && m.impl_->cache->contains(path);
}

base::Error WriteIgnores(std::shared_ptr<fs::Filesystem> fs, std::string_view path,
                         const std::vector<std::string>& lines) {
  auto w = osutil::CreateAtomicFilesystem(fs, path);
  if (!w) return w.error();
  std::string content;
  // The last line gets its newline too: the lines a and b give "a\nb\n", and no lines give an
  // empty file.
  for (const std::string& line : lines) {
    content += line;
    content.push_back('\n');
  }
  // A failed write sticks in the writer and comes back from Close.
  (void)(*w)->Write(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (auto err = (*w)->Close()) return err;
  (void)fs->Hide(path);  // hiding is cosmetic; the file is in place
  return {};
}

}  // namespace tw::ignore
