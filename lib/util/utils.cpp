#include "util/utils.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/quote.h"
#include "util/utils_internal.h"

namespace tw::util {

namespace {

std::string_view trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

base::Error syntaxError(std::string_view text) {
  return base::NewError(fmt::format("parsing {}: invalid syntax", base::Quote(text)));
}
base::Error rangeError(std::string_view text) {
  return base::NewError(fmt::format("parsing {}: value out of range", base::Quote(text)));
}

// Drops a leading "+" (not "+-"), which from_chars would refuse.
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

base::Result<int> parseInt(std::string_view text) {
  std::string_view s = withoutPlus(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Fail(rangeError(text));
  if (ec != std::errc() || end != s.data() + s.size()) return base::Fail(syntaxError(text));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return base::Fail(rangeError(text));
  return static_cast<int>(v);
}

base::Result<double> parseFloat(std::string_view text) {
  std::string_view s = withoutPlus(text);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Fail(rangeError(text));
  if (ec != std::errc() || end != s.data() + s.size()) return base::Fail(syntaxError(text));
  return v;
}

bool isTextList(const FieldType& t) {
  return t.kind == Kind::kList && t.elem == &kTypeOf<std::string>;
}

std::string fieldName(const Schema& schema, const Field& f) {
  return fmt::format("{}.{}", schema.name, f.name);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return trim(s, kWhiteSpace); }

base::Error SetDefaults(const Schema& schema, void* rec) {
  for (const Field& f : schema.fields) {
    const std::string_view def = f.tags.def;
    if (def.empty()) continue;
    void* p = f.Addr(rec);
    const FieldType& t = *f.type;
    if (t.parseDefault != nullptr) {
      if (base::Error err = t.parseDefault(def, p))
        base::Bug(fmt::format("default of {}: {}", fieldName(schema, f), err.Text()));
      continue;
    }
    switch (t.kind) {
      case Kind::kString:
        *static_cast<std::string*>(p) = std::string(def);
        break;
      case Kind::kInt: {
        base::Result<int> v = parseInt(def);
        if (!v) return base::Wrap(v.error(), "default of " + fieldName(schema, f));
        *static_cast<int*>(p) = *v;
        break;
      }
      case Kind::kFloat64: {
        base::Result<double> v = parseFloat(def);
        if (!v) return base::Wrap(v.error(), "default of " + fieldName(schema, f));
        *static_cast<double*>(p) = *v;
        break;
      }
      case Kind::kBool:
        *static_cast<bool*>(p) = def == "true";
        break;
      default:
        if (isTextList(t)) break;  // FillNilSlices fills these after reading
        base::Bug(fmt::format("no default rule for the type of {}", fieldName(schema, f)));
    }
  }
  return {};
}

void FillNilSlices(const Schema& schema, void* rec) {
  for (const Field& f : schema.fields) {
    const std::string_view def = f.tags.def;
    if (def.empty() || !isTextList(*f.type)) continue;
    auto& list = *static_cast<List<std::string>*>(f.Addr(rec));
    if (list) continue;
    list.emplace();
    size_t start = 0;
    while (true) {
      size_t comma = def.find(',', start);
      list->emplace_back(trim(def.substr(start, comma - start), kWhiteSpace));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
}

void CopyMatchingTag(const Schema& srcSchema, const void* src, const Schema& dstSchema, void* dst,
                     std::string_view key, const TagPredicate& pred) {
  if (&srcSchema != &dstSchema)
    base::Bug(fmt::format("non equal types: {} != {}", srcSchema.name, dstSchema.name));
  for (const Field& f : srcSchema.fields) {
    if (pred(f.tags.Get(key))) f.type->assign(f.Addr(src), f.Addr(dst));
  }
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& ss) {
  std::set<std::string, std::less<>> seen;
  for (const auto& s : ss) seen.emplace(trim(s, " "));
  return {seen.begin(), seen.end()};
}

std::set<std::string, std::less<>> StringIndexes(const std::vector<std::string>& ss) {
  std::set<std::string, std::less<>> set;
  for (const auto& s : ss) set.emplace(trim(s, " \t"));
  return set;
}

int64_t StringIndexOf(const std::vector<std::string>& ss, std::string_view s) {
  auto it = std::find(ss.begin(), ss.end(), s);
  return it == ss.end() ? -1 : it - ss.begin();
}

std::string Address(std::string_view scheme, std::string_view host) {
  // Letters, digits, the unreserved marks and the delimiters a host with a
  // port or an IPv6 literal may carry stay; everything else is %XX.
  auto keep = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
           std::string_view::npos;
  };
  std::string out(scheme);
  out += "://";
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> ConsistentRead(const std::string& path, int attempts) {
  return internal::ConsistentRead(path, attempts, ReadFile);
}

namespace internal {

base::Result<std::string> ConsistentRead(const std::string& path, int attempts,
                                         const FileReader& readFile) {
  base::Result<std::string> prev = readFile(path);
  if (!prev) return prev;
  for (int i = 0; i < attempts; i++) {
    base::Result<std::string> cur = readFile(path);
    if (!cur) return cur;
    if (*cur == *prev) return cur;
    prev = std::move(cur);
  }
  return base::Fail(base::NewError(
      fmt::format("could not get consistent content of {} after {} attempts", path, attempts)));
}

}  // namespace internal

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::SysError("read " + path, e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace tw::util
