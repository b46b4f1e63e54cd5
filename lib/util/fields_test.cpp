/*
 * Checks the descriptor tables on two sample records, one of which holds the other both directly
 * and in a list. The tests reach members through a table's type-erased pointers and compare the
 * outcome with the struct itself. A recursive text dump combines kinds, list operations and typed
 * access in one walk. Records are local to each test and the tables are constant, so the tests can
 * run in any order.
 */
#include "util/fields.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tw::util {
namespace {

// Has no kind of its own, so it falls under kOther and is recognised by its type pointer.
enum class Color { kRed, kBlue };

// Must stay an aggregate with ID first, because the tests build it as {"A", true}.
struct Peer {
  std::string ID;
  bool Paused = false;
  static const Schema& Describe();
};

struct Doc {
  int Version = 0;
  std::string Name;
  double Ratio = 0;
  List<std::string> Addresses;
  List<Peer> Peers;
  Peer Self;
  Color Tint = Color::kRed;
  std::map<std::string, std::string> Params;
  static const Schema& Describe();
};

const Schema& Peer::Describe() {
  static constexpr Field kFields[] = {
      Field::Of<&Peer::ID>("ID", {.xml = "id,attr", .json = "deviceID", .msgpack = "1"}),
      Field::Of<&Peer::Paused>("Paused", {.xml = "paused", .json = "paused", .msgpack = "2"}),
  };
  // The schema holds only a span over kFields, so the array must be static too; a local one would
  // dangle after the return.
  static constexpr Schema kSchema{"Peer", kFields};
  return kSchema;
}

const Schema& Doc::Describe() {
  // The tests index this table by position, for example 4 for Peers and 6 for Tint, so moving an
  // entry breaks them.
  static constexpr Field kFields[] = {
      Field::Of<&Doc::Version>("Version", {.xml = "version,attr", .msgpack = "1", .def = "3"}),
      Field::Of<&Doc::Name>("Name", {.json = "name", .restart = "true"}),
      Field::Of<&Doc::Ratio>("Ratio"),
      Field::Of<&Doc::Addresses>("Addresses", {.def = "default"}),
      Field::Of<&Doc::Peers>("Peers", {.xml = "peer"}),
      Field::Of<&Doc::Self>("Self", {.json = "-", .msgpack = "-"}),
      Field::Of<&Doc::Tint>("Tint"),
      Field::Of<&Doc::Params>("Params"),
  };
  static constexpr Schema kSchema{"Doc", kFields};
  return kSchema;
}

static_assert(kTypeOf<int>.kind == Kind::kInt);
// Types are compared by address, which works because kTypeOf is an inline variable with one object
// per type.
static_assert(kTypeOf<List<Peer>>.elem == &kTypeOf<Peer>);

// A generic walk the way a stored-form writer does it: by kind, recursing
// into records and lists, reaching other types through Is/Get.
std::string dump(const Schema& schema, const void* rec) {
  std::string out = std::string(schema.name) + "{";
  // A lambda can't name itself in its own initialiser, so it receives itself as self to recurse
  // into list elements.
  auto value = [](const FieldType& t, const void* p, auto& self) -> std::string {
    switch (t.kind) {
      case Kind::kString:
        return '"' + *static_cast<const std::string*>(p) + '"';
      case Kind::kInt:
        return std::to_string(*static_cast<const int*>(p));
      case Kind::kFloat64:
        return fmt::format("{}", *static_cast<const double*>(p));
      case Kind::kBool:
        return *static_cast<const bool*>(p) ? "true" : "false";
      case Kind::kRecord:
        return dump(t.schema(), p);
      case Kind::kList: {
        // Must come before the loop: size is 0 for an absent list as well, which would then print
        // as "[]".
        if (!t.list->present(p)) return "nil";
        std::string s = "[";
        for (size_t i = 0; i < t.list->size(p); i++) {
          if (i > 0) s += " ";
          // The list operation takes a mutable pointer, hence the cast; the element is only read.
          s += self(*t.elem, t.list->at(const_cast<void*>(p), i), self);
        }
        return s + "]";
      }
      case Kind::kOther:
        return "?";
    }
    return "";
  };
  bool first = true;
  for (const Field& f : schema.fields) {
    if (!first) out += " ";
    first = false;
    std::string v = value(*f.type, f.Addr(rec), value);
    // Replaces the "?" given for kOther. Testing Is first keeps Get from raising a bug on fields
    // of other types, and Params keeps its "?".
    if (f.Is<Color>()) v = f.Get<Color>(rec) == Color::kBlue ? "blue" : "red";
    out += std::string(f.name) + "=" + v;
  }
  return out + "}";
}

TEST(Fields, TableListsFieldsInDeclarationOrderWithTheirTags) {
  const Schema& s = Doc::Describe();
  ASSERT_EQ(s.fields.size(), 8u);
  std::string names;
  for (const Field& f : s.fields) names += std::string(f.name) + ",";
  EXPECT_EQ(names, "Version,Name,Ratio,Addresses,Peers,Self,Tint,Params,");

  const Tags& t = s.fields[0].tags;
  EXPECT_EQ(t.Get("xml"), "version,attr");
  EXPECT_EQ(t.Get("msgpack"), "1");
  EXPECT_EQ(t.Get("default"), "3");
  EXPECT_EQ(t.Get("json"), "");  // absent reads as empty
  EXPECT_EQ(t.Get("restart"), "");
  EXPECT_EQ(t.Get("nonsense"), "");
  EXPECT_EQ(s.fields[1].tags.Get("restart"), "true");
}

TEST(Fields, KindsFollowTheMemberTypes) {
  const Schema& s = Doc::Describe();
  const Kind want[] = {Kind::kInt,  Kind::kString, Kind::kFloat64, Kind::kList,
                       Kind::kList, Kind::kRecord, Kind::kOther,   Kind::kOther};
  // The loop runs over the table's size, so a field added to Doc needs its kind in want as well.
  for (size_t i = 0; i < s.fields.size(); i++)
    EXPECT_EQ(s.fields[i].type->kind, want[i]) << s.fields[i].name;
  EXPECT_EQ(s.fields[3].type->elem, &kTypeOf<std::string>);
  EXPECT_EQ(&s.fields[5].type->schema(), &Peer::Describe());
  EXPECT_TRUE(s.fields[6].Is<Color>());
  EXPECT_FALSE(s.fields[6].Is<int>());
}

TEST(Fields, AccessorsReachTheRecordsOwnMembers) {
  Doc d;
  const Schema& s = Doc::Describe();
  s.fields[0].Get<int>(&d) = 28;
  s.fields[1].Get<std::string>(&d) = "home";
  s.fields[6].Get<Color>(&d) = Color::kBlue;
  EXPECT_EQ(d.Version, 28);
  EXPECT_EQ(d.Name, "home");
  EXPECT_EQ(d.Tint, Color::kBlue);
  // A const record selects the const overload of Get.
  const Doc& cd = d;
  EXPECT_EQ(s.fields[1].Get<std::string>(&cd), "home");
}

TEST(Fields, ListOperationsTellAbsentFromEmpty) {
  Doc d;
  const FieldType& t = *Doc::Describe().fields[4].type;
  void* peers = Doc::Describe().fields[4].Addr(&d);
  EXPECT_FALSE(t.list->present(peers));
  EXPECT_EQ(t.list->size(peers), 0u);
  t.list->clear(peers);
  EXPECT_TRUE(d.Peers.has_value());
  EXPECT_EQ(t.list->size(peers), 0u);

  // p is used before the second append, since growing the vector may move its elements and leave p
  // dangling.
  auto* p = static_cast<Peer*>(t.list->append(peers));
  p->ID = "A";
  static_cast<Peer*>(t.list->append(peers))->ID = "B";
  ASSERT_EQ(d.Peers->size(), 2u);
  EXPECT_EQ(static_cast<Peer*>(t.list->at(peers, 1))->ID, "B");
  t.list->reset(peers);
  EXPECT_FALSE(d.Peers.has_value());
}

TEST(Fields, GenericWalkSeesNestedRecordsAndLists) {
  Doc d;
  d.Version = 28;
  d.Name = "n";
  d.Ratio = 0.5;
  d.Addresses = std::vector<std::string>{};
  d.Peers = std::vector<Peer>{{"A", true}, {"B", false}};
  d.Self = {"S", false};
  d.Tint = Color::kBlue;
  EXPECT_EQ(dump(Doc::Describe(), &d),
            "Doc{Version=28 Name=\"n\" Ratio=0.5 Addresses=[] "
            "Peers=[Peer{ID=\"A\" Paused=true} Peer{ID=\"B\" Paused=false}] "
            "Self=Peer{ID=\"S\" Paused=false} Tint=blue Params=?}");
}

TEST(Fields, AssignAndResetWorkWithoutKnowingTheType) {
  Doc a, b;
  a.Self = {"S", true};
  a.Peers = std::vector<Peer>{{"P", false}};
  // One descriptor serves both records: it yields the member's address in each, and assign copies
  // between them.
  for (const Field& f : Doc::Describe().fields) f.type->assign(f.Addr(&a), f.Addr(&b));
  EXPECT_EQ(b.Self.ID, "S");
  ASSERT_TRUE(b.Peers.has_value());
  EXPECT_EQ((*b.Peers)[0].ID, "P");

  // Reset gives the type's zero value and ignores the declared default, so Version becomes 0 here
  // although its tag says 3.
  for (const Field& f : Doc::Describe().fields) f.type->reset(f.Addr(&b));
  EXPECT_EQ(b.Self.ID, "");
  EXPECT_FALSE(b.Self.Paused);
  EXPECT_FALSE(b.Peers.has_value());
  EXPECT_EQ(a.Self.ID, "S");  // the copy was deep
}

TEST(FieldsDeathTest, AccessAsAnotherTypeIsABug) {
  Doc d;
  // Version is an int, so the type check fails before the pointer is cast, and the message names
  // the field.
  EXPECT_DEATH(Doc::Describe().fields[0].Get<std::string>(&d), "bug: field Version");
}

}  // namespace
}  // namespace tw::util
