// The index database as read back from a damaged store: the input is a list
// of stored keys and values (any kind, any bytes) put into an in-memory
// store, which is then opened, migrated and read the way start-up and the
// folders read it. Nothing may fail but the records themselves.
//
// Input: entries of key length (1 byte), key, value length (2 bytes,
// big-endian), value, up to the end.
//
// Every folder and device number used by a record's key gets a numbering
// entry: a number without one is a state the store's own writes never make,
// and meeting it ends the process by design. So does the first new value of
// a numbering that holds the last number (numbers never wrap onto one in
// use): such inputs are skipped.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "db/leveldb.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "fs/filesystem.h"
#include "logger/logger.h"

// The fake store replays a batch through LevelDB's own batch type, which
// the store's source keeps behind WriteBatch::Rep; this is the same
// definition.
#include <leveldb/write_batch.h>

namespace tw::db {
struct WriteBatch::Rep {
  leveldb::WriteBatch batch;
};
}  // namespace tw::db

using namespace tw;
using namespace tw::db;

namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// The store's contents are shared copy-on-write with the snapshots taken.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(Map m) : m_(std::make_shared<Map>(std::move(m))) {}

  base::Result<std::string> Get(std::string_view key, const Snapshot* snap) override {
    const Map& m = snap ? *static_cast<const MemSnapshot*>(snap)->m : *m_;
    auto it = m.find(key);
    if (it == m.end()) return base::Fail(ErrNotFound);
    return it->second;
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    mut()[std::string(key)] = std::string(value);
    return {};
  }
  base::Error Delete(std::string_view key) override {
    if (auto it = mut().find(key); it != mut().end()) mut().erase(it);
    return {};
  }
  base::Error Write(const WriteBatch& batch) override;
  std::unique_ptr<Snapshot> NewSnapshot() override { return std::make_unique<MemSnapshot>(m_); }
  std::unique_ptr<StoreIterator> NewIterator(const Range& range, const Snapshot* snap) override {
    auto m = snap ? static_cast<const MemSnapshot*>(snap)->m : m_;
    return std::make_unique<MemIterator>(std::move(m), range);
  }

  // Batches are replayed through this.
  void apply(bool put, std::string_view key, std::string_view value) {
    if (put) {
      (void)Put(key, value);
    } else {
      (void)Delete(key);
    }
  }

 private:
  struct MemSnapshot final : Snapshot {
    explicit MemSnapshot(std::shared_ptr<const Map> m) : m(std::move(m)) {}
    std::shared_ptr<const Map> m;
  };

  class MemIterator final : public StoreIterator {
   public:
    MemIterator(std::shared_ptr<const Map> m, Range r) : m_(std::move(m)), r_(std::move(r)) {}
    bool Next() override {
      if (done_) return false;
      it_ = started_ ? std::next(it_) : m_->lower_bound(r_.start);
      started_ = true;
      if (it_ == m_->end() || (!r_.limit.empty() && it_->first >= r_.limit)) {
        done_ = true;
        return false;
      }
      return true;
    }
    std::string_view Key() const override { return it_->first; }
    std::string_view Value() const override { return it_->second; }
    base::Error Err() const override { return {}; }
    bool Last() override {
      started_ = done_ = true;
      auto end = r_.limit.empty() ? m_->end() : m_->lower_bound(r_.limit);
      if (end == m_->begin()) return false;
      it_ = std::prev(end);
      return it_->first >= r_.start;
    }
    bool Seek(std::string_view key) override {
      started_ = true;
      it_ = m_->lower_bound(std::max(key, std::string_view(r_.start)));
      done_ = it_ == m_->end() || (!r_.limit.empty() && it_->first >= r_.limit);
      return !done_;
    }

   private:
    std::shared_ptr<const Map> m_;
    Range r_;
    Map::const_iterator it_;
    bool started_ = false;
    bool done_ = false;
  };

  Map& mut() {
    if (m_.use_count() > 1) m_ = std::make_shared<Map>(*m_);
    return *m_;
  }

  std::shared_ptr<Map> m_;
};

base::Error MemoryStore::Write(const WriteBatch& batch) {
  struct Apply final : leveldb::WriteBatch::Handler {
    explicit Apply(MemoryStore& s) : s(s) {}
    void Put(const leveldb::Slice& k, const leveldb::Slice& v) override {
      s.apply(true, {k.data(), k.size()}, {v.data(), v.size()});
    }
    void Delete(const leveldb::Slice& k) override { s.apply(false, {k.data(), k.size()}, {}); }
    MemoryStore& s;
  } apply(*this);
  (void)batch.rep().batch.Iterate(&apply);
  return {};
}

uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; i++) v = v << 8 | static_cast<uint8_t>(s[i]);
  return v;
}

std::string numberingKey(uint8_t kind, uint32_t n) {
  std::string k(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<char>(n >> shift));
  k.append(4, '\0');
  return k;
}

Map storeOf(const uint8_t* data, size_t size) {
  Map m;
  const std::string remote(32, '\x42');
  m[numberingKey(KeyKindFolderIndex, 0)] = "default";
  m[numberingKey(KeyKindDeviceIndex, 0)] = std::string(deviceBytes(protocol::LocalDeviceID));
  m[numberingKey(KeyKindDeviceIndex, 1)] = remote;
  size_t i = 0;
  while (i < size) {
    size_t klen = data[i++];
    if (klen > size - i) break;
    std::string key(reinterpret_cast<const char*>(data + i), klen);
    i += klen;
    if (size - i < 2) break;
    size_t vlen = size_t{data[i]} << 8 | data[i + 1];
    i += 2;
    if (vlen > size - i) vlen = size - i;
    m[key] = std::string(reinterpret_cast<const char*>(data + i), vlen);
    i += vlen;
  }
  std::vector<std::string> missing;
  for (const auto& [key, value] : m) {
    if (key.size() < 9 || static_cast<uint8_t>(key[0]) != KeyKindDeviceFile) continue;
    std::string folder = numberingKey(KeyKindFolderIndex, be32(key, 1));
    std::string device = numberingKey(KeyKindDeviceIndex, be32(key, 5));
    if (!m.contains(folder)) missing.push_back(folder);
    if (!m.contains(device)) missing.push_back(device);
  }
  for (const std::string& k : missing) {
    m[k] = static_cast<uint8_t>(k[0]) == KeyKindFolderIndex ? "f" + k.substr(1, 4)
                                                            : std::string(32, k[4]);
  }
  return m;
}

// True when a numbering holds the last number, as load() reads numbers.
bool numberingFull(const Map& m) {
  for (uint8_t kind : {KeyKindFolderIndex, KeyKindDeviceIndex}) {
    const std::string last = std::string(1, static_cast<char>(kind)) + "\xff\xff\xff\xff";
    auto it = m.lower_bound(last);
    if (it != m.end() && it->first.starts_with(last)) return true;
  }
  return false;
}

void readFolder(Instance& db, const std::string& folder, base::Clock& clock) {
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, "/nonexistent/tw-fuzz-db");
  auto set = NewFileSet(folder, fs, db, {.clock = &clock});
  const protocol::DeviceID remote{[] {
    std::array<uint8_t, 32> b;
    b.fill(0x42);
    return b;
  }()};
  std::vector<std::string> names;
  auto note = [&](FileIntf f) {
    if (names.size() < 4) names.push_back(f.FileName());
    (void)f.String();
    return true;
  };
  (void)set->Sequence(protocol::LocalDeviceID);
  (void)set->LocalSize();
  (void)set->GlobalSize();
  (void)set->ListDevices();
  set->WithHave(protocol::LocalDeviceID, note);
  set->WithHaveTruncated(remote, note);
  set->WithHaveSequence(0, note);
  set->WithGlobal(note);
  set->WithNeed(protocol::LocalDeviceID, note);
  set->WithNeedTruncated(remote, note);
  // The walks below note names too: go over the ones seen so far.
  const std::vector<std::string> seen = names;
  for (const std::string& name : seen) {
    set->WithPrefixedGlobalTruncated(name, note);
    (void)set->Get(protocol::LocalDeviceID, name);
    (void)set->GetGlobal(name);
    (void)set->Availability(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Map contents = storeOf(data, size);
  if (numberingFull(contents)) return 0;
  StoreOpener opener;
  opener.open = [&](const std::string&) -> base::Result<std::unique_ptr<Store>> {
    return std::make_unique<MemoryStore>(contents);
  };
  opener.recover = opener.open;
  auto db = openWith("/nonexistent/tw-fuzz-db", opener);
  if (!db) __builtin_trap();  // the memory store never reports damage
  base::FakeClock clock;
  (*db)->UpdateSchema();
  auto folders = (*db)->ListFolders();
  folders.resize(std::min<size_t>(folders.size(), 2));
  folders.push_back("default");
  for (const std::string& f : folders) readFolder(**db, f, clock);
  return 0;
}
