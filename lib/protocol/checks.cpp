/*
 * Validates names and file records by plain text and field tests. An index check runs the record
 * check on each file, which runs the name check first, and the first error ends the walk.
 */
#include "protocol/checks.h"

#include "base/quote.h"

namespace tw::protocol {

const base::Error errInvalidFilename = base::NewError("filename is invalid");
const base::Error errUncleanFilename = base::NewError("filename not in canonical format");
const base::Error errDeletedHasBlocks = base::NewError("deleted file with non-empty block list");
const base::Error errDirectoryHasBlocks = base::NewError("directory with non-empty block list");
const base::Error errFileHasNoBlocks = base::NewError("file with empty block list");

std::string cleanPath(std::string_view name) {
  if (name.empty()) return ".";
  const bool rooted = name.front() == '/';
  std::vector<std::string_view> elems;
  size_t start = 0;
  // The bound includes name.size(), so "a/" gives one last empty element, which is skipped; start
  // then becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view e = name.substr(start, end - start);
    start = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be eaten: "a/../.." drops "a" and then keeps the second "..", while
      // "../.." keeps both.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  return out.empty() ? "." : out;
}

base::Error checkFilename(std::string_view name) {
  // A NUL byte ends the name for every system call that gets it.
  if (name.find('\0') != std::string_view::npos) return errInvalidFilename;
  // Names such as "/", ".." and "../x" are their own clean form and pass here, so the tests below
  // must still refuse them. In a clean relative name ".." can stand only at the front, which makes
  // the prefix test enough.
  if (cleanPath(name) != name) return errUncleanFilename;
  if (name == "." || name == "..") return errInvalidFilename;
  if (name.starts_with("/") || name.starts_with("../")) return errInvalidFilename;
  return {};
}

base::Error checkFileInfoConsistency(const FileInfo& f) {
  if (auto err = checkFilename(f.Name)) return err;
  if (f.Deleted && !f.Blocks.empty()) return errDeletedHasBlocks;
  if (f.Type == FileInfoTypeDirectory && !f.Blocks.empty()) return errDirectoryHasBlocks;
  // Deleted and invalid records, and types other than a plain file, may come without blocks.
  if (!f.Deleted && !f.Invalid && f.Type == FileInfoTypeFile && f.Blocks.empty()) {
    return errFileHasNoBlocks;
  }
  return {};
}

base::Error checkIndexConsistency(const std::vector<FileInfo>& files) {
  for (const auto& f : files) {
    if (auto err = checkFileInfoConsistency(f)) {
      // The cause is kept, so base::Is still finds the specific error behind the quoted name.
      return base::NewErrorWithCause(base::Quote(f.Name) + ": " + err.Text(), err);
    }
  }
  return {};
}

}  // namespace tw::protocol
