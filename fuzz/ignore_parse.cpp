// Arbitrary ignore files through the parser and the matcher, inside a small
// folder that holds two include files. The input's own lines (and paths
// built from them) are then matched: the matcher's compiled sets must give
// what the pattern-by-pattern reference gives, and the matcher (which
// cleans the path first) what its list gives.
// Inputs are capped at a few KiB, five lines and short lines. Every line
// compiles up to four patterns, once into each set and once more on its own
// for the reference, and each line gives three paths that the reference
// tries against every pattern, one DFA each: the cost grows with the square
// of the line count (nine lines cost three times what five do) and reaches
// nothing that five lines and the includes do not. A path meets a pattern
// like "**/xyz..." in DFA states that each hold every position still open,
// so matching grows with the square of the line length too (a line of 400
// bytes took a third of a second and 18 MB); real ignore lines are far
// shorter, and every glob construct fits in one. Includes add the two small
// files of the folder at most (a file is read once per parse).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fs/filesystem.h"
#include "ignore/glob.h"
#include "ignore/ignore.h"
#include "ignore/pattern.h"
#include "ignore/peer.h"

namespace {

using namespace tw;

class ViewReader final : public base::Reader {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (s_.empty()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

constexpr size_t kMaxInputBytes = 4096;
constexpr ptrdiff_t kMaxLineEnds = 4;
constexpr size_t kMaxLineBytes = 256;

bool withinCaps(std::string_view in) {
  if (in.size() > kMaxInputBytes || std::count(in.begin(), in.end(), '\n') > kMaxLineEnds) {
    return false;
  }
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    if (end - start > kMaxLineBytes) return false;
    start = end + 1;
  }
  return true;
}

std::string root;

std::shared_ptr<fs::Filesystem> folder() {
  char tmpl[] = "/tmp/tw-fuzz-ignore-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  root = tmpl;
  std::atexit([] { std::filesystem::remove_all(root); });
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, root);
  if (fs->MkdirAll(".tarnwick/sub", 0755)) std::abort();
  std::ofstream(root + "/.tarnwick/inc") << "a\n!b*\n#include sub/inc2\n";
  std::ofstream(root + "/.tarnwick/sub/inc2") << "(?i)C{d,e}\n!x\n";
  return fs;
}

void check(const ignore::PatternList& list, ignore::Matcher& m, std::string_view path) {
  std::string valid = ignore::validPath(path);
  uint8_t viaSets = list.Match(valid);
  if (viaSets != list.MatchEach(valid)) std::abort();
  if (path != "." && m.Match(path).bits != viaSets) std::abort();
}

}  // namespace

// RE2, a library built without the sanitizer, makes a hundred small
// allocations for each pattern it compiles, most of an input's cost. The
// sanitizer checks none of RE2's own accesses, yet quarantines its blocks
// and stores their stacks: with its default quarantine (256 MiB) and
// 30-frame stacks those cost most of the run and its memory. A typical
// input frees a few hundred KiB (long lines of stars and literals up to a
// hundred MiB), so a quarantine of 1 MiB still holds all that a typical
// input freed and catches a use after free within it, at a third less time
// than 4 MiB, whose blocks come back cold. Two frames still name the
// allocating code; storing five took a sixth of the run. Filling new
// blocks (the first 4 KiB of each) finds nothing the sanitizer reports.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=1:malloc_context_size=2:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!withinCaps(in)) return 0;
  static std::shared_ptr<fs::Filesystem> fs = folder();

  auto m = ignore::New(fs);
  ViewReader r(in);
  if (m->Parse(r, ".tarnwick/ignoreList")) {
    if (!m->Patterns().empty()) std::abort();  // a failed parse keeps nothing
    return 0;
  }
  (void)m->String();
  const ignore::PatternList& list = ignore::MatcherPeer::patterns(*m);

  int n = 0;
  for (size_t start = 0; start <= in.size() && n < 32; n++) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    std::string line(in.substr(start, end - start));
    check(list, *m, line);
    check(list, *m, "d/" + line);
    check(list, *m, line + "/x");
    start = end + 1;
  }
  return 0;
}
