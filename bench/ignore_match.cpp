// Matching folder paths against an ignore file of 100 lines: the matcher
// without and with its cache, and the pattern-by-pattern reference that the
// compiled sets replace. Items are paths. Parsing that file, and one of a
// single line, into a matcher: items are parses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fs/filesystem.h"
#include "ignore/glob.h"
#include "ignore/ignore.h"
#include "ignore/parse.h"
#include "ignore/pattern.h"

namespace {

using namespace tw;

constexpr int kPatterns = 100;
constexpr int kPaths = 100000;

class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= s_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// 100 lines in the forms people write: names, extensions, anchored and
// directory-only entries, case-folded, negated, deletable, braces, classes.
std::string ignoreFile() {
  std::string s;
  for (int i = 0; i < kPatterns; i++) {
    std::string n = std::to_string(i);
    switch (i % 10) {
      case 0:
        s += "name" + n;
        break;
      case 1:
        s += "*.ext" + n;
        break;
      case 2:
        s += "/top" + n;
        break;
      case 3:
        s += "dir" + n + "/";
        break;
      case 4:
        s += "(?i)Case" + n;
        break;
      case 5:
        s += "!keep" + n + ".ext1";
        break;
      case 6:
        s += "**/deep" + n + "/cache";
        break;
      case 7:
        s += "(?d)*.del" + n;
        break;
      case 8:
        s += "{a,b}" + n + ".{jpg,png}";
        break;
      case 9:
        s += "[abc]x" + n + "?";
        break;
    }
    s += "\n";
  }
  return s;
}

// Paths of depth 1 to 6 over a vocabulary in which about one element in
// eight is named by some pattern.
std::vector<std::string> paths() {
  std::mt19937 rng(42);
  std::vector<std::string> vocab;
  for (int i = 0; i < 200; i++) vocab.push_back("element" + std::to_string(i));
  for (int i = 0; i < 10; i++) {
    vocab.push_back("name" + std::to_string(i * 10));
    vocab.push_back("file.ext" + std::to_string(i * 10 + 1));
    vocab.push_back("CASE" + std::to_string(i * 10 + 4));
    vocab.push_back("a" + std::to_string(i * 10 + 8) + ".png");
  }
  std::uniform_int_distribution<size_t> word(0, vocab.size() - 1);
  std::uniform_int_distribution<int> depth(1, 6);
  std::vector<std::string> out;
  out.reserve(kPaths);
  for (int i = 0; i < kPaths; i++) {
    std::string p;
    for (int d = depth(rng); d > 0; d--) {
      if (!p.empty()) p += "/";
      p += vocab[word(rng)];
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<ignore::Matcher> matcher(bool cache) {
  auto m = ignore::New(fs::NewFilesystem(fs::FilesystemTypeBasic, "/nonexistent"),
                       {ignore::WithCache(cache)});
  StringReader r(ignoreFile());
  if (auto err = m->Parse(r, ".tarnwick/ignoreList")) std::abort();
  return m;
}

// Range 0: the number of lines of the file parsed.
void BM_Parse(benchmark::State& state) {
  std::string text = ignoreFile();
  for (int64_t i = state.range(0); i < kPatterns; i++)
    text.erase(text.rfind('\n', text.size() - 2) + 1);
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, "/nonexistent");
  for (auto _ : state) {
    // A fresh matcher: one that read the same file before keeps its sets.
    auto m = ignore::New(fs);
    StringReader r(text);
    if (auto err = m->Parse(r, ".tarnwick/ignoreList")) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(kPatterns)->Unit(benchmark::kMicrosecond);

void BM_Match(benchmark::State& state) {
  auto m = matcher(false);
  auto ps = paths();
  for (const auto& p : ps) m->Match(p);  // builds the automaton's states
  size_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : ps) ignored += m->Match(p).IsIgnored();
  }
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(state.iterations() * kPaths);
  state.counters["ignoredShare"] =
      static_cast<double>(ignored) / static_cast<double>(state.iterations() * kPaths);
}
BENCHMARK(BM_Match)->Unit(benchmark::kMillisecond);

void BM_MatchCached(benchmark::State& state) {
  auto m = matcher(true);
  auto ps = paths();
  for (const auto& p : ps) m->Match(p);  // warm
  size_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : ps) ignored += m->Match(p).IsIgnored();
  }
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(state.iterations() * kPaths);
  m->Stop();
}
BENCHMARK(BM_MatchCached)->Unit(benchmark::kMillisecond);

// The compiled list alone, through its sets and pattern by pattern (the
// reference the sets replace).
ignore::PatternList* patternList() {
  static ignore::PatternList* list = [] {
    auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, "/nonexistent");
    ignore::modtimeChecker cd;
    ignore::SeenLines seen;
    StringReader r(ignoreFile());
    auto parsed = ignore::parseIgnoreFile(fs, r, ".tarnwick/ignoreList", cd, seen);
    if (!parsed) std::abort();
    return new ignore::PatternList(std::move(parsed->patterns));
  }();
  return list;
}

void BM_PatternListSets(benchmark::State& state) {
  auto* list = patternList();
  auto ps = paths();
  for (const auto& p : ps) list->Match(p);
  size_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : ps) ignored += list->Match(p);
  }
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_PatternListSets)->Unit(benchmark::kMillisecond);

void BM_PatternListEach(benchmark::State& state) {
  auto* list = patternList();
  auto ps = paths();
  size_t ignored = 0;
  for (auto _ : state) {
    for (const auto& p : ps) ignored += list->MatchEach(p);
  }
  benchmark::DoNotOptimize(ignored);
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_PatternListEach)->Unit(benchmark::kMillisecond);

}  // namespace
