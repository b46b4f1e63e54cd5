// How the stored forms see the type of a configuration field: the plain
// kinds of the field tables plus the handful of value types the records use
// (enumerations, device IDs, the filesystem type, versioning parameters).
// Internal to the component. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "util/fields.h"

namespace tw::config {

enum class ValueKind {
  kString,
  kInt,
  kFloat64,
  kBool,
  kRecord,
  kList,
  kFolderType,
  kPullOrder,
  kCompression,
  kFilesystemType,
  kDeviceID,
  kParams,
};

// The kind of a field type of the configuration records; any other type is
// a bug (a record gained a field of a type the stored forms do not know).
ValueKind KindOf(const util::FieldType& t);

// The parts of an XML tag ("name,attr,omitempty", ",chardata", "-").
struct XMLTag {
  std::string_view name;
  bool skip = false;  // "-": not in the XML form
  bool attr = false;
  bool omitEmpty = false;
  bool chardata = false;
};
XMLTag ParseXMLTag(std::string_view tag);

// Whether a value counts as empty for "omitempty": "", 0, false, an empty
// or absent list, a zero device ID.
bool IsEmptyValue(const util::FieldType& t, const void* v);

// The text form of a scalar value (not a record, list or parameter map):
// texts as they are, decimal numbers, floats as Size writes them, "true" and
// "false", the names of enumerations, the device ID's text form.
std::string TextOf(const util::FieldType& t, const void* v);
// Reads a scalar value from its text form. Numbers and flags are trimmed
// of white space and read as 0 and false when nothing is left; an int out
// of the 32-bit range, a malformed number or flag and a malformed device ID
// are errors; enumeration names never fail.
base::Error SetFromText(const util::FieldType& t, void* v, std::string_view text);

}  // namespace tw::config
