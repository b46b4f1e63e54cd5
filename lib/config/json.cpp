// The JSON form of the configuration, driven by the "json" tags of the
// records' field tables: one object per record ("-" fields left out),
// device IDs, enumerations and the filesystem type as their texts, a Size
// as {"value", "unit"}, versioning parameters as an object, an absent list
// or map as null. Reading matches keys without regard to case (an exact
// match first), skips keys no field declares and leaves a field alone when
// its value is null (a list or map becomes absent).
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "config/fieldkinds.h"
#include "config/storedforms_internal.h"
#include "config/versioningconfiguration.h"

namespace tw::config {

namespace {

// A field with an empty tag is left out just like one tagged "-". Writing and reading both ask
// this function, so a key that is never written is never accepted either.
bool inJSON(const util::Field& f) { return !f.tags.json.empty() && f.tags.json != "-"; }

// Declared ahead because encodeValue and encodeRecord call each other for nested records. J is the
// ordered JSON type for texts and plain nlohmann::json for JSONValue.
template <typename J>
J encodeRecord(const util::Schema& schema, const void* rec);

// v must point to a value of exactly the C++ type that t describes, since the casts below are
// unchecked. Lists and records recurse, so the depth follows the nesting of the field tables.
template <typename J>
J encodeValue(const util::FieldType& t, const void* v) {
  switch (KindOf(t)) {
    case ValueKind::kString:
      return J(*static_cast<const std::string*>(v));
    case ValueKind::kInt:
      return J(*static_cast<const int*>(v));
    case ValueKind::kFloat64:
      return J(*static_cast<const double*>(v));
    case ValueKind::kBool:
      return J(*static_cast<const bool*>(v));
    case ValueKind::kRecord:
      return encodeRecord<J>(t.schema(), v);
    case ValueKind::kList: {
      // Absent and empty stay distinct in the text: an absent list gives null, a present one
      // without elements gives [].
      if (!t.list->present(v)) return J(nullptr);
      J arr = J::array();
      for (size_t i = 0; i < t.list->size(v); i++) {
        // at() is handed a mutable pointer, hence the cast; the element is only read here.
        arr.push_back(encodeValue<J>(*t.elem, t.list->at(const_cast<void*>(v), i)));
      }
      return arr;
    }
    case ValueKind::kParams: {
      const auto& p = *static_cast<const VersioningParams*>(v);
      if (!p) return J(nullptr);
      J obj = J::object();
      for (const auto& [key, val] : *p) obj[key] = val;
      return obj;
    }
    default:
      // The counterpart on the reading side is SetFromText in decodeValue, so both must agree on
      // the text of each remaining kind.
      return J(TextOf(t, v));
  }
}

template <typename J>
J encodeRecord(const util::Schema& schema, const void* rec) {
  J obj = J::object();
  for (const auto& f : schema.fields) {
    // With the ordered type the keys come out in the order of the field table. Two fields with the
    // same tag would share one key, the later value replacing the earlier.
    if (inJSON(f)) obj[std::string(f.tags.json)] = encodeValue<J>(*f.type, f.Addr(rec));
  }
  return obj;
}

using Json = nlohmann::ordered_json;

// type_name() gives the JSON type, so a text in place of an integer reads "expected an integer,
// got string".
base::Error mismatch(std::string_view want, const Json& j) {
  return base::NewError(fmt::format("expected {}, got {}", want, j.type_name()));
}

// Folds only the ASCII letters, independent of the locale; other bytes must be identical. The size
// test comes first because the loop uses positions of a to index b.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Two full passes, so that an exact match further down the table beats a folded one higher up:
// with tags "id" and "ID", the key "ID" finds the second. The result points into schema.fields and
// is null when nothing matches.
const util::Field* fieldFor(const util::Schema& schema, std::string_view key) {
  for (const auto& f : schema.fields) {
    if (inJSON(f) && f.tags.json == key) return &f;
  }
  for (const auto& f : schema.fields) {
    if (inJSON(f) && equalFold(f.tags.json, key)) return &f;
  }
  return nullptr;
}

base::Error decodeRecord(const util::Schema& schema, void* rec, const Json& j);

// Writes straight into v and undoes nothing on error, so after a failure the target may be partly
// changed.
base::Error decodeValue(const util::FieldType& t, void* v, const Json& j) {
  const ValueKind kind = KindOf(t);
  // Null is handled before the type checks, which makes it acceptable for every kind of field.
  if (j.is_null()) {
    if (kind == ValueKind::kList) t.list->reset(v);
    if (kind == ValueKind::kParams) static_cast<VersioningParams*>(v)->reset();
    return {};
  }
  switch (kind) {
    case ValueKind::kInt: {
      int64_t i = 0;
      // The library reports a non-negative parsed integer as both unsigned and integer, so
      // unsigned must be tested first. A number above the int64_t range would otherwise wrap in
      // the conversion before its range could be checked.
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
          return base::NewError(fmt::format("number {} out of range", u));
        }
        i = static_cast<int64_t>(u);
      } else if (j.is_number_integer()) {
        // From parsed text, only integers written with a minus sign get here. A number such as 5.0
        // is a float to the library and ends in the mismatch below.
        i = j.get<int64_t>();
      } else {
        return mismatch("an integer", j);
      }
      // Still needed for the negative side: -3000000000 fits int64_t but not a 32-bit int.
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        return base::NewError(fmt::format("number {} out of range", i));
      }
      *static_cast<int*>(v) = static_cast<int>(i);
      return {};
    }
    case ValueKind::kFloat64:
      // is_number() covers integers too, so 5 is as good as 5.0 here.
      if (!j.is_number()) return mismatch("a number", j);
      *static_cast<double*>(v) = j.get<double>();
      return {};
    case ValueKind::kBool:
      if (!j.is_boolean()) return mismatch("a boolean", j);
      *static_cast<bool*>(v) = j.get<bool>();
      return {};
    case ValueKind::kRecord:
      return decodeRecord(t.schema(), v, j);
    case ValueKind::kList:
      if (!j.is_array()) return mismatch("an array", j);
      // The array replaces the former elements. Each new element is appended first and decoded in
      // place, so keys missing from its object leave what append() put there.
      t.list->clear(v);
      for (const auto& e : j) {
        if (auto err = decodeValue(*t.elem, t.list->append(v), e)) return err;
      }
      return {};
    case ValueKind::kParams: {
      if (!j.is_object()) return mismatch("an object", j);
      auto& p = *static_cast<VersioningParams*>(v);
      // Unlike a list, parameters are merged: {"a": "1"} read over existing {"keep": "5"} leaves
      // both keys.
      if (!p) p.emplace();
      for (const auto& [key, val] : j.items()) {
        // A null parameter is stored as an empty text, so its key exists afterwards, in contrast
        // to a null field.
        if (val.is_null()) {
          (*p)[key] = "";
        } else if (val.is_string()) {
          (*p)[key] = val.get_ref<const std::string&>();
        } else {
          // Numbers are not converted: {"keep": 5} fails, {"keep": "5"} is accepted. The key is
          // added here because decodeRecord only knows the field's name.
          return base::Wrap(mismatch("a string", val), key);
        }
      }
      return {};
    }
    default:
      // Texts and everything written as a text.
      if (!j.is_string()) return mismatch("a string", j);
      return SetFromText(t, v, j.get_ref<const std::string&>());
  }
}

// Every level puts its record and field name in front of the error, which builds a path such as
// "Configuration.Devices: DeviceConfiguration.DeviceID". List positions are not part of it.
base::Error decodeRecord(const util::Schema& schema, void* rec, const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Wrap(mismatch("an object", j), std::string(schema.name));
  // Keys are applied in the order of the text. Two spellings of one field both reach it, the later
  // being applied over the earlier.
  for (const auto& [key, val] : j.items()) {
    const util::Field* f = fieldFor(schema, key);
    if (f == nullptr) continue;
    if (auto err = decodeValue(*f->type, f->Addr(rec), val)) {
      return base::Wrap(err, fmt::format("{}.{}", schema.name, f->name));
    }
  }
  return {};
}

}  // namespace

// An indent of -1 gives a single line. The replace handler turns invalid UTF-8 in a text into the
// replacement character, where the default handler would make dump() throw.
std::string MarshalJSON(const Configuration& cfg) {
  return encodeRecord<Json>(Configuration::Describe(), &cfg)
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string MarshalJSONIndent(const Configuration& cfg, int indent) {
  return encodeRecord<Json>(Configuration::Describe(), &cfg)
      .dump(indent, ' ', false, Json::error_handler_t::replace);
}

base::Result<Configuration> DecodeJSONText(std::string_view text, const protocol::DeviceID& myID) {
  return DecodeJSON(text, myID);
}

namespace {

base::Error decodeRecordText(std::string_view text, const util::Schema& schema, void* rec) {
  try {
    Json j = Json::parse(text.begin(), text.end());
    // Checked here although decodeRecord tests it as well, because that one accepts null as
    // "nothing to change" and a whole text of null should be an error.
    if (!j.is_object()) return base::Wrap(mismatch("an object", j), std::string(schema.name));
    return decodeRecord(schema, rec, j);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
}

}  // namespace

// The overloads apply the text over what the caller passes in: fields it does not mention keep
// their values. Unlike DecodeJSON they do not go through finishRead.
base::Error DecodeJSONRecord(std::string_view text, FolderConfiguration& into) {
  return decodeRecordText(text, FolderConfiguration::Describe(), &into);
}
base::Error DecodeJSONRecord(std::string_view text, GUIConfiguration& into) {
  return decodeRecordText(text, GUIConfiguration::Describe(), &into);
}
base::Error DecodeJSONRecord(std::string_view text, OptionsConfiguration& into) {
  return decodeRecordText(text, OptionsConfiguration::Describe(), &into);
}

// Plain nlohmann::json sorts object keys, so the field order of MarshalJSON is not kept here.
nlohmann::json JSONValue(const Configuration& cfg) {
  return encodeRecord<nlohmann::json>(Configuration::Describe(), &cfg);
}

// Starts from newDocument(), so keys missing from the text keep its values. A text of just null
// passes decodeRecord and yields that document unchanged.
base::Result<Configuration> decodeJSON(std::string_view data) {
  Configuration cfg = newDocument();
  try {
    Json j = Json::parse(data.begin(), data.end());
    if (auto err = decodeRecord(Configuration::Describe(), &cfg, j)) {
      return base::Fail(base::Wrap(err, "decoding configuration"));
    }
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("decoding configuration: ") + e.what()));
  }
  // The empty text reads as "no device", which a device record cannot be.
  if (cfg.Devices) {
    for (const auto& d : *cfg.Devices) {
      if (d.DeviceID != protocol::EmptyDeviceID) continue;
      // The wording copies the path decodeRecord builds, so this late check reads like a failure
      // at the field itself.
      return base::Fail(base::Wrap(
          protocol::DeviceIDLengthError(""),
          "decoding configuration: Configuration.Devices: DeviceConfiguration.DeviceID"));
    }
  }
  return cfg;
}

base::Result<Configuration> DecodeJSON(std::string_view data, const protocol::DeviceID& myID) {
  auto cfg = decodeJSON(data);
  if (!cfg) return cfg;
  // finishRead sees only a document that decoded completely; any earlier error has returned by
  // now.
  return finishRead(std::move(*cfg), myID);
}

}  // namespace tw::config
