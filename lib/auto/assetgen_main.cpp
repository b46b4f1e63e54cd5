// The asset table generator the build runs:
//   assetgen --blob <file> --index <file> --function <name>
//            [--vendor <key prefix> <list> <root>]... <theme>=<dir>...
// Reads SOURCE_DATE_EPOCH for the generation time. Writes a file only when
// its content changed, so an unchanged tree recompiles nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auto/assetgen.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "assetgen: %s\n", text.c_str());
  return 1;
}

bool writeIfChanged(const std::string& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    if (in) {
      ss << in.rdbuf();
      if (ss.str() == content) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::auto_::gen;
  std::string blobPath, indexPath, fn;
  std::vector<ThemeInput> themes;
  std::vector<VendorInput> vendors;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--blob" || a == "--index" || a == "--function") && i + 1 < argc) {
      (a == "--blob" ? blobPath : a == "--index" ? indexPath : fn) = argv[++i];
      continue;
    }
    if (a == "--vendor" && i + 3 < argc) {
      vendors.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string::npos) return fail("expected <theme>=<dir>, got " + a);
    themes.push_back({a.substr(0, eq), a.substr(eq + 1)});
  }
  if (blobPath.empty() || indexPath.empty() || fn.empty()) {
    return fail("usage: assetgen --blob <file> --index <file> --function <name> <theme>=<dir>...");
  }
  auto epoch = ParseSourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"));
  if (!epoch) return fail(epoch.error().Text());
  auto t = BuildTable(themes, *epoch, vendors);
  if (!t) return fail(t.error().Text());
  if (!writeIfChanged(blobPath, Blob(*t))) return fail("cannot write " + blobPath);
  if (!writeIfChanged(indexPath, IndexSource(*t, blobPath, fn))) {
    return fail("cannot write " + indexPath);
  }
  return 0;
}
