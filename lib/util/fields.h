// Field descriptor tables: how a plain record struct shows generic code its
// fields in declaration order, each with its tags (declared default, restart
// mark, keys of the stored forms) and a typed accessor. The default filler and
// the tag copier (util/utils.h) and the configuration's stored forms walk
// these tables instead of spelling out every field.
//
// A record declares `static const util::Schema& Describe();` in its header
// (a forward declaration of util::Schema is enough there) and defines the
// table in its .cpp:
//
//   const util::Schema& Options::Describe() {
//     static constexpr util::Field kFields[] = {
//         util::Field::Of<&Options::LocalAnnPort>(
//             "LocalAnnPort", {.xml = "localAnnouncePort", .json = "localAnnouncePort",
//                              .msgpack = "5", .def = "22027", .restart = "true"}),
//     };
//     static constexpr util::Schema kSchema{"Options", kFields};
//     return kSchema;
//   }
//
// Tables are constant; everything here is safe from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw::util {

struct Schema;

// A list that can be absent (never set) as well as present and empty; the
// stored forms and the list defaults tell the two apart.
template <typename T>
using List = std::optional<std::vector<T>>;

// What generic code may assume about a field's C++ type.
enum class Kind : uint8_t {
  kString,   // std::string
  kInt,      // int, the plain integer
  kFloat64,  // double
  kBool,     // bool
  kRecord,   // a struct with its own Describe()
  kList,     // util::List<T>
  kOther,    // anything else: enumerations, IDs, maps, integers of other widths
};

// The operations on a util::List<T> that need no knowledge of T.
struct ListOps {
  bool (*present)(const void* list);
  size_t (*size)(const void* list);  // 0 when absent
  void* (*at)(void* list, size_t i);
  // Makes the list present and empty.
  void (*clear)(void* list);
  // Makes the list absent.
  void (*reset)(void* list);
  // Makes the list present, appends a value-initialised element, returns it.
  void* (*append)(void* list);
};

// One C++ type as generic code sees it; one constant object per type, so two
// fields have the same type exactly when their `type` pointers are equal.
struct FieldType {
  Kind kind;
  // Copies a value of this type from src to dst.
  void (*assign)(const void* src, void* dst);
  // Gives dst the type's value-initialised (zero) value.
  void (*reset)(void* dst);
  // The type's ParseDefault hook (a static `Result<T> T::ParseDefault(text)`),
  // or null: how a type that is not a plain number, text or flag takes a
  // declared default.
  base::Error (*parseDefault)(std::string_view text, void* dst);
  // kRecord: the record's own table.
  const Schema& (*schema)();
  // kList: the element type and the list operations.
  const FieldType* elem;
  const ListOps* list;
};

namespace detail {

template <typename T>
concept Described = requires {
  { T::Describe() } -> std::same_as<const Schema&>;
};

template <typename T>
concept ParsesDefault = requires(std::string_view s) {
  { T::ParseDefault(s) } -> std::same_as<base::Result<T>>;
};

template <typename T>
struct ListTraits : std::false_type {};
template <typename E>
struct ListTraits<List<E>> : std::true_type {
  using Elem = E;
};

template <typename T>
struct MemberTraits;
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename L>
inline constexpr ListOps kListOps{
    [](const void* l) { return static_cast<const L*>(l)->has_value(); },
    [](const void* l) -> size_t {
      const L& list = *static_cast<const L*>(l);
      return list ? list->size() : 0;
    },
    [](void* l, size_t i) -> void* { return &(**static_cast<L*>(l))[i]; },
    [](void* l) { static_cast<L*>(l)->emplace(); },
    [](void* l) { static_cast<L*>(l)->reset(); },
    [](void* l) -> void* {
      L& list = *static_cast<L*>(l);
      if (!list) list.emplace();
      return &list->emplace_back();
    },
};

template <typename T>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
  if constexpr (std::is_same_v<T, int>) return Kind::kInt;
  if constexpr (std::is_same_v<T, double>) return Kind::kFloat64;
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  if constexpr (Described<T>) return Kind::kRecord;
  if constexpr (ListTraits<T>::value) return Kind::kList;
  return Kind::kOther;
}

template <typename T>
constexpr FieldType makeType();

}  // namespace detail

// The descriptor of type T.
template <typename T>
inline constexpr FieldType kTypeOf = detail::makeType<T>();

// The annotations of one field. An absent key and an empty value read alike.
// A table entry names the ones it sets with designated initialisers, in
// this order; the initialisers below keep -Wextra quiet about the others.
struct Tags {
  std::string_view xml = {};      // "xml": XML name and options ("version,attr", "-")
  std::string_view json = {};     // "json": JSON key ("-": not in the JSON form)
  std::string_view msgpack = {};  // "msgpack": MessagePack key ("-": not stored)
  std::string_view def = {};      // "default": the declared default as text
  std::string_view restart = {};  // "restart": the restart mark

  // The value under a key: "xml", "json", "msgpack", "default", "restart";
  // empty for any other key.
  std::string_view Get(std::string_view key) const;
};

// One field of a record.
struct Field {
  std::string_view name;
  Tags tags;
  const FieldType* type;
  void* (*addr)(void* record);

  // The descriptor of the data member `Member` (&Record::Field).
  template <auto Member>
  static constexpr Field Of(std::string_view name, Tags tags = {}) {
    using Traits = detail::MemberTraits<decltype(Member)>;
    using R = typename Traits::Record;
    return Field{name, tags, &kTypeOf<typename Traits::Type>,
                 [](void* rec) -> void* { return &(static_cast<R*>(rec)->*Member); }};
  }

  // The field's place in rec, which must point to a record of this field's table.
  void* Addr(void* rec) const { return addr(rec); }
  const void* Addr(const void* rec) const { return addr(const_cast<void*>(rec)); }

  template <typename T>
  bool Is() const {
    return type == &kTypeOf<T>;
  }
  // The field's value in rec; T must be the field's type (a bug otherwise).
  template <typename T>
  T& Get(void* rec) const {
    checkType(Is<T>());
    return *static_cast<T*>(addr(rec));
  }
  template <typename T>
  const T& Get(const void* rec) const {
    checkType(Is<T>());
    return *static_cast<const T*>(Addr(rec));
  }

 private:
  void checkType(bool ok) const;
};

// A record's table: its name (for messages) and its fields in declaration order.
struct Schema {
  std::string_view name;
  std::span<const Field> fields;
};

namespace detail {

template <typename T>
constexpr FieldType makeType() {
  FieldType t{kindOf<T>(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  t.assign = [](const void* src, void* dst) {
    *static_cast<T*>(dst) = *static_cast<const T*>(src);
  };
  t.reset = [](void* dst) { *static_cast<T*>(dst) = T{}; };
  if constexpr (ParsesDefault<T>) {
    t.parseDefault = [](std::string_view text, void* dst) -> base::Error {
      base::Result<T> v = T::ParseDefault(text);
      if (!v) return v.error();
      *static_cast<T*>(dst) = std::move(*v);
      return {};
    };
  }
  if constexpr (Described<T>) t.schema = &T::Describe;
  if constexpr (ListTraits<T>::value) {
    t.elem = &kTypeOf<typename ListTraits<T>::Elem>;
    t.list = &kListOps<T>;
  }
  return t;
}

}  // namespace detail

}  // namespace tw::util
