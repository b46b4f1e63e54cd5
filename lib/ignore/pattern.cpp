#include "ignore/pattern.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "base/quote.h"
#include "fs/folding.h"
#include "ignore/glob.h"
#include "ignore/ignore.h"

namespace tw::ignore {

namespace {

// Memory budget of one compiled set (program and DFA cache together). A set
// that runs out still answers correctly, pattern by pattern.
constexpr int64_t kSetMaxMemBytes = 32 << 20;

RE2::Options reOptions() {
  RE2::Options o;
  o.set_dot_nl(true);  // file names may hold newlines
  o.set_never_capture(true);
  o.set_log_errors(false);
  return o;
}

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Patterns are compiled where they are matched: together in the sets, and
// one by one only when MatchEach needs them. A regular expression up to this
// long compiles to a program well inside RE2's default budget (a few
// instructions per byte at most), so only longer ones are compiled at parse
// to refuse those RE2 cannot hold.
constexpr size_t kCheckedRegexpBytes = 16 << 10;

}  // namespace

std::string Pattern::String() const {
  std::string s = pattern;
  if ((result & kResultIgnored) == 0) s.insert(0, "!");
  if ((result & kResultFoldCase) != 0) s.insert(0, "(?i)");
  if ((result & kResultDeletable) != 0) s.insert(0, "(?d)");
  return s;
}

base::Result<Pattern> compilePattern(std::string pattern, std::string_view glob,
                                     std::string_view shown, uint8_t result) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::NewError(
        fmt::format("invalid pattern {} in ignore file ({})", base::Quote(shown), why)));
  };
  auto re = globToRegexp(glob);
  if (!re) return fail(re.error().Text());
  if (re->size() > kCheckedRegexpBytes) {
    RE2 compiled(*re, reOptions());
    if (!compiled.ok()) return fail(compiled.error());
  }
  return Pattern{std::move(pattern), std::move(*re), result};
}

std::string hashPatterns(const std::vector<Pattern>& patterns) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) base::Bug("MD5 init failed");
  for (const Pattern& p : patterns) {
    std::string line = p.String();
    line.push_back('\n');
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) base::Bug("MD5 final failed");
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; i++)
    fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

namespace {

// True when foldCase(s) is s itself: no upper-case ASCII letter and no byte
// beyond ASCII.
bool foldsToItself(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return (c & 0x80) != 0 || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

std::string foldCase(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) return fs::UnicodeLowercase(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The patterns split by what they are matched against (the path itself or
// its lower-case form), each part compiled as one set. A set's index i is
// the pattern at index[i].
struct PatternList::Sets {
  struct Part {
    std::unique_ptr<RE2::Set> set;
    std::vector<size_t> index;
  };
  Part plain;
  Part folded;
  // Every pattern, when there are both kinds: a path that case folding
  // leaves as it is (most are) meets them all in one pass. Compiled by
  // the first match that can use it, so that parsing costs no more.
  std::once_flag bothOnce;
  Part both;
  std::atomic<bool> bothFailed{false};  // it ran out of memory once
  bool usable = true;                   // false when a set did not compile

  enum class kind { plain, folded, both };

  static void build(const std::vector<Pattern>& ps, kind k, Part* part, bool* usable) {
    RE2::Options o = reOptions();
    o.set_max_mem(kSetMaxMemBytes);
    part->set = std::make_unique<RE2::Set>(o, RE2::ANCHOR_BOTH);
    for (size_t i = 0; i < ps.size(); i++) {
      const bool folded = (ps[i].result & kResultFoldCase) != 0;
      if (k != kind::both && folded != (k == kind::folded)) continue;
      if (part->set->Add(ps[i].regexp, nullptr) < 0) *usable = false;
      part->index.push_back(i);
    }
    if (part->index.empty()) {
      part->set.reset();
      return;
    }
    if (!part->set->Compile()) *usable = false;
  }

  // Lowers *best to the first pattern of the part that matches text.
  // False when the set could not answer.
  static bool first(const Part& part, std::string_view text, size_t* best) {
    thread_local std::vector<int> hits;
    hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (!part.set->Match(text, &hits, &info) && info.kind != RE2::Set::kNoError) return false;
    for (int h : hits) *best = std::min(*best, part.index[static_cast<size_t>(h)]);
    return true;
  }
};

PatternList::PatternList() : sets_(std::make_unique<Sets>()) {}

PatternList::PatternList(std::vector<Pattern> patterns)
    : patterns_(std::move(patterns)), sets_(std::make_unique<Sets>()) {
  Sets::build(patterns_, Sets::kind::plain, &sets_->plain, &sets_->usable);
  Sets::build(patterns_, Sets::kind::folded, &sets_->folded, &sets_->usable);
}

PatternList::~PatternList() = default;

uint8_t PatternList::Match(std::string_view path) const {
  if (patterns_.empty()) return 0;
  if (!sets_->usable) return MatchEach(path);
  size_t best = kNone;
  // The folded patterns are matched against foldCase(path): when that is
  // path itself, one set of all the patterns answers.
  if (sets_->plain.set && sets_->folded.set && foldsToItself(path)) {
    std::call_once(sets_->bothOnce, [this] {
      // Only a shortcut: the two sets answer without it.
      bool usable = true;
      Sets::build(patterns_, Sets::kind::both, &sets_->both, &usable);
      if (!usable) sets_->both.set.reset();
    });
    // A set of them all that runs out of memory leaves this answer and the
    // later ones to the two sets, which need less.
    if (sets_->both.set && !sets_->bothFailed.load(std::memory_order_relaxed)) {
      if (Sets::first(sets_->both, path, &best)) return best == kNone ? 0 : patterns_[best].result;
      sets_->bothFailed.store(true, std::memory_order_relaxed);
      best = kNone;
    }
  }
  if (sets_->plain.set && !Sets::first(sets_->plain, path, &best)) return MatchEach(path);
  // The folded patterns can only win when one of them stands before the
  // best plain match.
  if (sets_->folded.set && sets_->folded.index.front() < best) {
    if (!Sets::first(sets_->folded, foldCase(path), &best)) return MatchEach(path);
  }
  return best == kNone ? 0 : patterns_[best].result;
}

uint8_t PatternList::MatchEach(std::string_view path) const {
  std::call_once(eachOnce_, [this] {
    each_.reserve(patterns_.size());
    for (const Pattern& p : patterns_)
      each_.push_back(std::make_unique<RE2>(p.regexp, reOptions()));
  });
  std::string lower;
  bool lowered = false;
  for (size_t i = 0; i < patterns_.size(); i++) {
    const Pattern& p = patterns_[i];
    std::string_view text = path;
    if ((p.result & kResultFoldCase) != 0) {
      if (!lowered) {
        lower = foldCase(path);
        lowered = true;
      }
      text = lower;
    }
    if (RE2::FullMatch(text, *each_[i])) return p.result;
  }
  return 0;
}

}  // namespace tw::ignore
