/*
 * Converts single configuration values to and from text and tells the stored forms what kind of
 * field they have. KindOf turns a type descriptor from the field tables into a ValueKind, and the
 * other functions switch on it to cast an untyped pointer to the matching C++ type. The caller
 * must therefore pass a pointer to a value of exactly the type described. No state is kept between
 * calls.
 */
#include "config/fieldkinds.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/quote.h"
#include "config/foldertype.h"
#include "config/pullorder.h"
#include "config/size.h"
#include "config/versioningconfiguration.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"
#include "protocol/compression.h"
#include "protocol/deviceid.h"
#include "util/utils.h"

namespace tw::config {

ValueKind KindOf(const util::FieldType& t) {
  switch (t.kind) {
    case util::Kind::kString:
      return ValueKind::kString;
    case util::Kind::kInt:
      return ValueKind::kInt;
    case util::Kind::kFloat64:
      return ValueKind::kFloat64;
    case util::Kind::kBool:
      return ValueKind::kBool;
    case util::Kind::kRecord:
      return ValueKind::kRecord;
    case util::Kind::kList:
      return ValueKind::kList;
    case util::Kind::kOther:
      break;
  }
  // A type has one descriptor object, so comparing addresses identifies it. The table kind is
  // kOther for all of these and cannot tell them apart.
  if (&t == &util::kTypeOf<FolderType>) return ValueKind::kFolderType;
  if (&t == &util::kTypeOf<PullOrder>) return ValueKind::kPullOrder;
  if (&t == &util::kTypeOf<protocol::Compression>) return ValueKind::kCompression;
  if (&t == &util::kTypeOf<fs::FilesystemType>) return ValueKind::kFilesystemType;
  if (&t == &util::kTypeOf<protocol::DeviceID>) return ValueKind::kDeviceID;
  if (&t == &util::kTypeOf<VersioningParams>) return ValueKind::kParams;
  // A new value type needs a branch above, an enumerator in ValueKind and a case in each switch
  // below.
  base::Bug("configuration field of a type the stored forms do not know");
}

// Splits the tag without copying: name is a view into it, so the tag's text must outlive the
// result. Options other than the three known ones are ignored.
XMLTag ParseXMLTag(std::string_view tag) {
  XMLTag t;
  if (tag == "-") {
    t.skip = true;
    return t;
  }
  size_t comma = tag.find(',');
  t.name = tag.substr(0, comma);
  // For "name,attr,omitempty" the first pass cuts "name," and reads "attr", and the second reads
  // "omitempty". No comma is left then, so substr takes the rest and the loop ends.
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "attr") t.attr = true;
    if (opt == "omitempty") t.omitEmpty = true;
    if (opt == "chardata") t.chardata = true;
  }
  return t;
}

// An enumeration is empty when it equals its value-initialised form, which need not be the default
// a record gives it. A record is never empty, so omitempty cannot drop one.
bool IsEmptyValue(const util::FieldType& t, const void* v) {
  switch (KindOf(t)) {
    case ValueKind::kString:
      return static_cast<const std::string*>(v)->empty();
    case ValueKind::kInt:
      return *static_cast<const int*>(v) == 0;
    case ValueKind::kFloat64:
      return *static_cast<const double*>(v) == 0;
    case ValueKind::kBool:
      return !*static_cast<const bool*>(v);
    case ValueKind::kList:
      // The element type is not known here, so the size comes from the list functions in the
      // descriptor.
      return t.list->size(v) == 0;
    case ValueKind::kFolderType:
      return *static_cast<const FolderType*>(v) == FolderType{};
    case ValueKind::kPullOrder:
      return *static_cast<const PullOrder*>(v) == PullOrder{};
    case ValueKind::kCompression:
      return *static_cast<const protocol::Compression*>(v) == protocol::Compression{};
    case ValueKind::kFilesystemType:
      return static_cast<const fs::FilesystemType*>(v)->value == 0;
    case ValueKind::kDeviceID:
      return *static_cast<const protocol::DeviceID*>(v) == protocol::EmptyDeviceID;
    case ValueKind::kParams: {
      const auto& p = *static_cast<const VersioningParams*>(v);
      return !p || p->empty();
    }
    case ValueKind::kRecord:
      return false;
  }
  return false;
}

namespace {

// Callers pass the text as given, before trimming, so stray white space shows in the message.
base::Error syntaxError(std::string_view what, std::string_view text) {
  return base::NewError(fmt::format("parsing {} {}: invalid syntax", what, base::Quote(text)));
}

// Writes out only on success, so a failed read leaves the field as it was.
base::Error parseInt(std::string_view text, int* out) {
  std::string_view s = util::TrimSpace(text);
  if (s.empty()) {
    *out = 0;
    return {};
  }
  // from_chars takes a minus sign but no plus, so one plus is dropped. "+5" reads as 5, while
  // "+-5" keeps its plus and is refused, as is a lone "+".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Reading into 64 bits lets 3000000000 be parsed and then refused for its range; from_chars
  // itself reports numbers too long even for that. This check comes before the syntax check, so
  // "3000000000x" counts as out of range.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() &&
       (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))) {
    return base::NewError(fmt::format("parsing int {}: value out of range", base::Quote(text)));
  }
  // from_chars stops at the first character it cannot use: "12ab" yields 12 without an error, and
  // only the position of end shows that text is left over.
  if (ec != std::errc() || end != s.data() + s.size()) return syntaxError("int", text);
  *out = static_cast<int>(v);
  return {};
}

base::Error parseFloat(std::string_view text, double* out) {
  std::string_view s = util::TrimSpace(text);
  if (s.empty()) {
    *out = 0;
    return {};
  }
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  // from_chars ignores the locale, so the decimal separator is a point on every system.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return syntaxError("float", text);
  *out = v;
  return {};
}

base::Error parseBool(std::string_view text, bool* out) {
  std::string_view s = util::TrimSpace(text);
  // Only the listed spellings count. "yes" or "tRUE" is an error, not false.
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    *out = false;
    return {};
  }
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return {};
  }
  return syntaxError("bool", text);
}

}  // namespace

std::string TextOf(const util::FieldType& t, const void* v) {
  switch (KindOf(t)) {
    case ValueKind::kString:
      return *static_cast<const std::string*>(v);
    case ValueKind::kInt:
      return std::to_string(*static_cast<const int*>(v));
    case ValueKind::kFloat64:
      return formatFloat(*static_cast<const double*>(v));
    case ValueKind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case ValueKind::kFolderType:
      return MarshalText(*static_cast<const FolderType*>(v));
    case ValueKind::kPullOrder:
      return MarshalText(*static_cast<const PullOrder*>(v));
    case ValueKind::kCompression:
      return protocol::MarshalText(*static_cast<const protocol::Compression*>(v));
    case ValueKind::kFilesystemType:
      return static_cast<const fs::FilesystemType*>(v)->MarshalText();
    case ValueKind::kDeviceID:
      return static_cast<const protocol::DeviceID*>(v)->String();
    // These have no single text. Callers must check the kind first and handle the parts
    // themselves, as arriving here is a bug in the program.
    case ValueKind::kRecord:
    case ValueKind::kList:
    case ValueKind::kParams:
      break;
  }
  base::Bug("text form of a record, list or map");
}

// Strings are stored untrimmed, so white space around a path or label survives, unlike around a
// number.
base::Error SetFromText(const util::FieldType& t, void* v, std::string_view text) {
  switch (KindOf(t)) {
    case ValueKind::kString:
      *static_cast<std::string*>(v) = std::string(text);
      return {};
    case ValueKind::kInt:
      return parseInt(text, static_cast<int*>(v));
    case ValueKind::kFloat64:
      return parseFloat(text, static_cast<double*>(v));
    case ValueKind::kBool:
      return parseBool(text, static_cast<bool*>(v));
    // The folder type and pull order readers return a value and no error, so these two cases
    // succeed for any text. The remaining types pass on the result of their own reader.
    case ValueKind::kFolderType:
      *static_cast<FolderType*>(v) = UnmarshalFolderType(text);
      return {};
    case ValueKind::kPullOrder:
      *static_cast<PullOrder*>(v) = UnmarshalPullOrder(text);
      return {};
    case ValueKind::kCompression:
      return protocol::UnmarshalText(text, static_cast<protocol::Compression*>(v));
    case ValueKind::kFilesystemType:
      return static_cast<fs::FilesystemType*>(v)->UnmarshalText(text);
    case ValueKind::kDeviceID:
      return static_cast<protocol::DeviceID*>(v)->UnmarshalText(text);
    case ValueKind::kRecord:
    case ValueKind::kList:
    case ValueKind::kParams:
      break;
  }
  base::Bug("text form of a record, list or map");
}

}  // namespace tw::config
