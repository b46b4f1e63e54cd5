/*
 * Turns typed values into bytes and back, and passes them to the store under prefixed keys. The
 * typed writers end in put() and the typed readers start from get(), which together with Delete
 * build the full key through key(). Store errors are logged on writes and become an empty answer
 * on reads; only Reset hands one back.
 */
#include "db/namespaced.h"

#include "db/debug.h"
#include "db/leveldb_dbinstance.h"

namespace tw::db {

namespace {

// Reset writes its deletions whenever a batch holds more than this many.
constexpr size_t kResetBatchOps = 64;

constexpr size_t kTimeLen = 15;
constexpr uint8_t kTimeForm = 1;

// The stored form of a time, or nothing when its zone offset has none.
std::optional<std::string> encodeTime(const base::Time& t) {
  if (t.Location().kind() != base::Zone::Kind::kUTC) {
    // An offset of 19800 seconds gives 330 minutes and can be stored; 3630 leaves a remainder of
    // 30 seconds and cannot.
    int offset = t.Offset();
    int minutes = offset / 60;
    // -1 minute would read back as UTC.
    if (offset % 60 != 0 || minutes == -1 || minutes < -32768 || minutes > 32767) {
      return std::nullopt;
    }
  }
  return t.MarshalBinary();
}

}  // namespace

NamespacedKV NewNamespacedKV(Instance& db, std::string_view prefix) {
  return NamespacedKV(db, std::string(prefix));
}

// No separator is added, so prefix "a" with key "bc" and prefix "ab" with key "c" name the same
// entry. Prefixes in use must not begin one another, or Reset on the shorter one also deletes the
// other's keys.
std::string NamespacedKV::key(std::string_view k) const {
  std::string out;
  out.reserve(prefix_.size() + k.size());
  out.append(prefix_).append(k);
  return out;
}

std::optional<std::string> NamespacedKV::get(std::string_view k) const {
  auto val = db_->store().Get(key(k));
  if (!val) return std::nullopt;
  return std::move(*val);
}

void NamespacedKV::put(std::string_view k, std::string_view val) {
  if (auto err = db_->store().Put(key(k), val)) l().Debugf("namespaced put: {}", err);
}

void NamespacedKV::PutInt64(std::string_view k, int64_t val) {
  char b[8];
  auto u = static_cast<uint64_t>(val);
  // The highest byte goes first: 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(u >> (56 - 8 * i));
  put(k, std::string_view(b, sizeof b));
}

void NamespacedKV::PutTime(std::string_view k, const base::Time& val) {
  // The empty value replaces an earlier time under this key, so a reader does not get the outdated
  // one.
  put(k, encodeTime(val).value_or(std::string()));
}

void NamespacedKV::PutString(std::string_view k, std::string_view val) { put(k, val); }

void NamespacedKV::PutBytes(std::string_view k, std::string_view val) { put(k, val); }

void NamespacedKV::PutBool(std::string_view k, bool val) {
  // The explicit length is needed because a view built from "\x00" alone would end at the zero
  // byte and be empty.
  put(k, val ? std::string_view("\x00", 1) : std::string_view("\x01", 1));
}

std::optional<int64_t> NamespacedKV::Int64(std::string_view k) const {
  auto val = get(k);
  if (!val || val->size() < 8) return std::nullopt;
  uint64_t u = 0;
  // Without the cast to uint8_t, a char of 0x80 or above could be sign-extended and overwrite the
  // bytes already gathered.
  for (int i = 0; i < 8; i++) u = u << 8 | static_cast<uint8_t>((*val)[i]);
  return static_cast<int64_t>(u);
}

std::optional<base::Time> NamespacedKV::Time(std::string_view k) const {
  auto val = get(k);
  if (!val || val->size() != kTimeLen || static_cast<uint8_t>((*val)[0]) != kTimeForm) {
    return std::nullopt;
  }
  auto t = base::Time::UnmarshalBinary(
      std::span(reinterpret_cast<const uint8_t*>(val->data()), val->size()));
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> NamespacedKV::String(std::string_view k) const { return get(k); }

std::optional<std::string> NamespacedKV::Bytes(std::string_view k) { return get(k); }

std::optional<bool> NamespacedKV::Bool(std::string_view k) const {
  auto val = get(k);
  if (!val || val->empty()) return std::nullopt;
  return (*val)[0] == 0;
}

void NamespacedKV::Delete(std::string_view k) {
  if (auto err = db_->store().Delete(key(k))) l().Debugf("namespaced delete: {}", err);
}

base::Error NamespacedKV::Reset() {
  auto& store = db_->store();
  auto write = [&](WriteBatch& batch) {
    if (auto err = store.Write(batch)) l().Fatalf("{}", err);
    batch.Reset();
  };
  WriteBatch batch;
  auto it = store.NewIterator(PrefixRange(prefix_));
  while (it->Next()) {
    batch.Delete(it->Key());
    // The test follows the addition, so the 65th deletion triggers the write: 150 keys go out as
    // 65, 65 and a final 20 after the loop.
    if (batch.Len() > kResetBatchOps) write(batch);
  }
  if (batch.Len() > 0) write(batch);
  return it->Err();
}

}  // namespace tw::db
