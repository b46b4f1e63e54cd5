/*
 * Turns folder and device names into short stored numbers, packs those into byte keys, and reads,
 * lists, repairs and drops index data through such keys. Opening loads both numberings into memory
 * before an instance is handed out, because each key built later depends on them. A global version
 * list names the devices that hold a file, first entry first, and queries go from that list to the
 * device's own record under a second key. Walks go through iterators, many of them tied to a
 * transaction's snapshot, while single lookups read the live store.
 */
#include "db/leveldb_dbinstance.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/quote.h"
#include "db/debug.h"
#include "db/leveldb_transactions.h"
#include "db/meta.h"
#include "db/structs.h"
#include "foldersecret/secret.h"

namespace tw::db {

namespace {

// Writes the highest byte first, so keys sort in numeric order: 258 becomes six zero bytes, then
// 01 02. A negative number cast to unsigned would sort after every positive one.
void appendUint64(std::string& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}

// The caller checks that the 4 bytes are there.
uint32_t readUint32(std::string_view b, size_t at) {
  // The highest byte comes first: 00 00 01 02 gives 258. The cast to uint8_t matters where char is
  // signed, as a byte such as 0xFF would otherwise extend its sign over the higher bits of v.
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Where the name starts in a device record key: after the kind byte and the two numbers, folder
// then device. The key builders below must write exactly this layout, since the readers cut keys
// at these offsets.
constexpr size_t kDeviceKeyNameAt = keyPrefixLen + keyFolderLen + keyDeviceLen;
constexpr size_t kGlobalKeyNameAt = keyPrefixLen + keyFolderLen;
// The shortest key from which the number right after the kind byte can be read.
constexpr size_t kNumberEnd = keyPrefixLen + 4;

}  // namespace

// ---- Numbering ----

base::Error smallIndex::load() {
  // Fills both maps from the stored entries. Numbers are not packed: with 0, 1 and 5 stored,
  // nextID_ becomes 6 and the gap stays unused. Should the walk fail, the maps hold only a part,
  // so the caller must not use the index.
  auto snap = store_.NewSnapshot();
  auto it = store_.NewIterator(PrefixRange(std::string(1, static_cast<char>(prefix_))), snap.get());
  sync::LockGuard g(mut_);
  while (it->Next()) {
    auto key = it->Key();
    if (key.size() < kNumberEnd) continue;  // not an entry this index wrote
    uint32_t id = readUint32(key, keyPrefixLen);
    std::string val(it->Value());
    // The value is copied into the first map before it is moved into the second, so these two
    // lines cannot be swapped. If one value is stored under two numbers, the later and higher
    // number is the one handed out, while both still resolve back to the value.
    val2id_[val] = id;
    id2val_[id] = std::move(val);
    // nextID_ is wider than 32 bits, so the highest possible number gives 4294967296 here instead
    // of wrapping to 0. ID recognises that value as a full numbering.
    if (id >= nextID_) nextID_ = uint64_t{id} + 1;
  }
  return it->Err();
}

// The key is the kind byte, the number and a second number that is zero here; load reads only the
// first. The caller holds mut_, which keeps the number from being given to another value
// meanwhile.
base::Error smallIndex::storeEntry(uint32_t id, std::string_view val) {
  std::string key;
  key.reserve(keyPrefixLen + 8);
  key.push_back(static_cast<char>(prefix_));
  appendUint32(key, id);
  appendUint32(key, 0);
  return store_.Put(key, val);
}

// Gives an unknown value the next number and stores it, so merely building a key for a new folder
// or device writes to the store. The lock is held across that write; otherwise two threads could
// number the same value twice, or two values alike.
base::Result<uint32_t> smallIndex::ID(std::string_view val) {
  sync::LockGuard g(mut_);
  if (auto it = val2id_.find(val); it != val2id_.end()) return it->second;
  // Must come before the cast below, which would turn 4294967296 into number 0 and reuse it.
  if (nextID_ > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::NewError("numbering: every number is taken"));
  }
  // The number is only taken once its entry is stored, so a failed write
  // leaves no number that the store does not know.
  auto id = static_cast<uint32_t>(nextID_);
  if (auto err = storeEntry(id, val)) return base::Fail(base::Wrap(err, "storing numbering entry"));
  nextID_++;
  val2id_.emplace(std::string(val), id);
  id2val_.emplace(id, std::string(val));
  return id;
}

// Returns a copy, so the result stays usable after the lock is released and the map changes.
std::optional<std::string> smallIndex::Val(uint32_t id) const {
  sync::LockGuard g(mut_);
  auto it = id2val_.find(id);
  if (it == id2val_.end()) return std::nullopt;
  return it->second;
}

// Passes through an ordered map so the values come out by ascending number. These are copies;
// moving them out of byID leaves the index untouched.
std::vector<std::string> smallIndex::Vals() const {
  sync::LockGuard g(mut_);
  std::map<uint32_t, std::string> byID(id2val_.begin(), id2val_.end());
  std::vector<std::string> out;
  out.reserve(byID.size());
  for (auto& [id, val] : byID) out.push_back(std::move(val));
  return out;
}

// ---- Opening ----

Instance::Instance(std::unique_ptr<Store> store, std::string location)
    : store_(std::move(store)),
      location_(std::move(location)),
      folderIdx_(*store_, KeyKindFolderIndex),
      deviceIdx_(*store_, KeyKindDeviceIndex) {}

Instance::~Instance() = default;

// Both functions keep their own copy of the options, so they may be called long after this one has
// returned. The recovering one opens the store only if the repair succeeded.
StoreOpener LevelDBOpener() {
  StoreOptions opts{.maxOpenFiles = kMaxOpenFiles,
                    .writeBufferBytes = kWriteBufferBytes,
                    .blockBytes = kBlockBytes,
                    .tableBytes = kTableBytes};
  return StoreOpener{
      .open = [opts](const std::string& path) { return OpenLevelDB(path, opts); },
      .recover = [opts](const std::string& path) -> base::Result<std::unique_ptr<Store>> {
        if (auto err = RepairLevelDB(path, opts)) return base::Fail(err);
        return OpenLevelDB(path, opts);
      },
  };
}

base::Result<std::unique_ptr<Instance>> Open(const std::string& path) {
  return openWith(path, LevelDBOpener());
}

// Tries up to three stages: a plain open, a repair followed by an open, and finally erasing the
// directory and starting empty. Only an error that leveldbIsCorrupted accepts leads to the next
// stage. Others, such as a failed key-value open for want of permission, are returned at once,
// leaving the files alone.
base::Result<std::unique_ptr<Instance>> openWith(const std::string& path,
                                                 const StoreOpener& opener) {
  // Damage met while loading the numberings counts like damage met by the
  // store's own open: an instance with a partial numbering would hand out
  // numbers that stored keys already use.
  auto build =
      [&](base::Result<std::unique_ptr<Store>> store) -> base::Result<std::unique_ptr<Instance>> {
    if (!store) return base::Fail(store.error());
    // The instance takes over the store before the numberings load, because they read through it.
    // When a load fails, returning destroys both, which closes the store before the next stage
    // opens the same path.
    std::unique_ptr<Instance> db(new Instance(std::move(*store), path));
    if (auto err = db->folderIdx_.load()) return base::Fail(base::Wrap(err, "loading folder IDs"));
    if (auto err = db->deviceIdx_.load()) return base::Fail(base::Wrap(err, "loading device IDs"));
    return db;
  };

  auto db = build(opener.open(path));
  if (!db && leveldbIsCorrupted(db.error())) db = build(opener.recover(path));
  if (!db && leveldbIsCorrupted(db.error())) {
    l().Infof("Database corruption detected, unable to recover. Reinitializing...");
    std::error_code ec;
    // From here on all stored index data is gone. The error_code form reports failure through ec
    // instead of throwing, and a path that does not exist is no error.
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Fail(base::SysError("remove " + path, ec.value()));
    db = build(opener.open(path));
  }
  return db;
}

// ---- Keys ----

base::Error Instance::deviceKeyInto(std::string& buf, std::string_view folder,
                                    std::string_view device, std::string_view name) {
  // Both numbers are fetched before buf is touched, so on an error it keeps its old content.
  // Folder 1, device 2 and name "a/b" give the kind byte, 00 00 00 01, 00 00 00 02, then "a/b".
  // The name must not be a view into buf, which is cleared before the name is appended.
  auto f = folderIdx_.ID(folder);
  if (!f) return f.error();
  auto d = deviceIdx_.ID(device);
  if (!d) return d.error();
  buf.clear();
  buf.reserve(kDeviceKeyNameAt + name.size());
  buf.push_back(static_cast<char>(KeyKindDeviceFile));
  appendUint32(buf, *f);
  appendUint32(buf, *d);
  buf.append(name);
  return {};
}

base::Result<std::string> Instance::deviceKey(std::string_view folder, std::string_view device,
                                              std::string_view name) {
  std::string key;
  if (auto err = deviceKeyInto(key, folder, device, name)) return base::Fail(err);
  return key;
}

base::Error Instance::globalKeyInto(std::string& buf, std::string_view folder,
                                    std::string_view name) {
  // The key has no device part, so all of a folder's version lists lie together in name order. As
  // with device keys, buf is left alone on an error and name must not point into it.
  auto f = folderIdx_.ID(folder);
  if (!f) return f.error();
  buf.clear();
  buf.reserve(kGlobalKeyNameAt + name.size());
  buf.push_back(static_cast<char>(KeyKindGlobal));
  appendUint32(buf, *f);
  buf.append(name);
  return {};
}

base::Result<std::string> Instance::globalKey(std::string_view folder, std::string_view name) {
  std::string key;
  if (auto err = globalKeyInto(key, folder, name)) return base::Fail(err);
  return key;
}

// The sequence number is stored highest byte first, which makes a walk over a folder's entries run
// in sequence order and lets lastSequence look at the final key alone. This holds for numbers from
// zero up.
base::Error Instance::sequenceKeyInto(std::string& buf, std::string_view folder, int64_t seq) {
  auto f = folderIdx_.ID(folder);
  if (!f) return f.error();
  buf.clear();
  buf.reserve(keyPrefixLen + keyFolderLen + keySequenceLen);
  buf.push_back(static_cast<char>(KeyKindSequence));
  appendUint32(buf, *f);
  appendUint64(buf, static_cast<uint64_t>(seq));
  return {};
}

base::Result<std::string> Instance::sequenceKey(std::string_view folder, int64_t seq) {
  std::string key;
  if (auto err = sequenceKeyInto(key, folder, seq)) return base::Fail(err);
  return key;
}

// The device number stands before the folder number here, the reverse of a device record key. All
// index IDs of one device are therefore adjacent, but those of one folder are scattered, and
// dropIndexIDs has to walk the whole kind.
base::Result<std::string> Instance::indexIDKey(std::string_view device, std::string_view folder) {
  auto d = deviceIdx_.ID(device);
  if (!d) return base::Fail(d.error());
  auto f = folderIdx_.ID(folder);
  if (!f) return base::Fail(f.error());
  std::string key;
  key.reserve(keyPrefixLen + keyDeviceLen + keyFolderLen);
  key.push_back(static_cast<char>(KeyKindIndexID));
  appendUint32(key, *d);
  appendUint32(key, *f);
  return key;
}

namespace {

// The result serves as a complete key or as the prefix of a walk. Because the number has a fixed
// width, the prefix of folder 1 cannot match keys of folder 10, as it could with decimal text.
base::Result<std::string> folderOnlyKey(smallIndex& folders, uint8_t kind,
                                        std::string_view folder) {
  auto f = folders.ID(folder);
  if (!f) return base::Fail(f.error());
  std::string key;
  key.reserve(keyPrefixLen + keyFolderLen);
  key.push_back(static_cast<char>(kind));
  appendUint32(key, *f);
  return key;
}

}  // namespace

base::Result<std::string> Instance::folderPrefixKey(uint8_t kind, std::string_view folder) {
  return folderOnlyKey(folderIdx_, kind, folder);
}

base::Result<std::string> Instance::mtimesKey(std::string_view folder) {
  return folderOnlyKey(folderIdx_, KeyKindMtimes, folder);
}

// Looks in the store only on the first call for a prefix; later calls get the same shared flag, so
// a change made through one holder is seen by the others. The lock covers the read too, so two
// first callers cannot end up with separate flags.
std::shared_ptr<std::atomic<bool>> Instance::mtimesInUse(const std::string& prefix) {
  sync::LockGuard g(mtimesMut_);
  auto& flag = mtimesInUse_[prefix];
  if (!flag) {
    auto it = store_->NewIterator(PrefixRange(prefix));
    // A failed read counts as something stored.
    const bool any = it->Next() || it->Err();
    flag = std::make_shared<std::atomic<bool>>(any);
  }
  return flag;
}

base::Result<std::string> Instance::folderMetaKey(std::string_view folder) {
  return folderOnlyKey(folderIdx_, KeyKindFolderMeta, folder);
}

// A short key or an unknown number counts as a program error here and goes to base::Bug.
// globalKeyFolder reports the same two cases as an empty result instead.
std::string Instance::deviceKeyFolder(std::string_view key) const {
  if (key.size() < kDeviceKeyNameAt) base::Bug("device key too short");
  auto folder = folderIdx_.Val(readUint32(key, keyPrefixLen));
  if (!folder) base::Bug("bug: lookup of nonexistent folder ID");
  return std::move(*folder);
}

std::string Instance::deviceKeyDevice(std::string_view key) const {
  if (key.size() < kDeviceKeyNameAt) base::Bug("device key too short");
  auto device = deviceIdx_.Val(readUint32(key, keyPrefixLen + keyFolderLen));
  if (!device) base::Bug("bug: lookup of nonexistent device ID");
  return std::move(*device);
}

// Returns a view into key, valid only as long as the key's bytes are. With an iterator's key that
// means until the next step. A key that is too short looks the same as one with an empty name.
std::string_view Instance::deviceKeyName(std::string_view key) {
  return key.size() < kDeviceKeyNameAt ? std::string_view() : key.substr(kDeviceKeyNameAt);
}

std::optional<std::string> Instance::globalKeyFolder(std::string_view key) const {
  if (key.size() < kGlobalKeyNameAt) return std::nullopt;
  return folderIdx_.Val(readUint32(key, keyPrefixLen));
}

std::string_view Instance::globalKeyName(std::string_view key) {
  return key.size() < kGlobalKeyNameAt ? std::string_view() : key.substr(kGlobalKeyNameAt);
}

// The number right after the kind byte is the device's in an index ID key, so the folder number
// behind it need not be present for this to work.
std::optional<std::string> Instance::indexIDDevice(std::string_view key) const {
  if (key.size() < kNumberEnd) return std::nullopt;
  return deviceIdx_.Val(readUint32(key, keyPrefixLen));
}

// ---- Log names ----

std::string Instance::folderLogName(std::string_view folder) const {
  {
    // The lock is dropped while the name is worked out. Two threads may both compute it, which
    // does no harm: they get the same result, and emplace keeps the entry that came first.
    sync::LockGuard g(logNameMut_);
    if (auto it = logNames_.find(std::string(folder)); it != logNames_.end()) return it->second;
  }
  // A folder whose text parses as a secret is logged by its hash, so the secret itself stays out
  // of the log. Other folders appear under their own text. Log lines should use logFolder or this
  // method, not the raw folder.
  auto key = foldersecret::FromString(folder);
  std::string name = key ? (*key)->Hash() : std::string(folder);
  sync::LockGuard g(logNameMut_);
  logNames_.emplace(std::string(folder), name);
  return name;
}

std::string Instance::logFolder(std::string_view folder) const {
  return base::Quote(folderLogName(folder));
}

// ---- Index IDs ----

base::Result<protocol::IndexID> Instance::getIndexID(std::string_view device,
                                                     std::string_view folder) {
  // Only a failure to build the key is returned as an error. A missing or unreadable value gives a
  // default-constructed ID.
  auto key = indexIDKey(device, folder);
  if (!key) return base::Fail(key.error());
  protocol::IndexID id;
  if (auto val = store_->Get(*key); val) {
    // Unmarshal returns an error, so the condition holds on failure. A new ID is returned because
    // the failed decoding may have filled id in part.
    if (id.Unmarshal(asBytes(*val))) return protocol::IndexID{};
  }
  return id;
}

base::Error Instance::setIndexID(std::string_view device, std::string_view folder,
                                 protocol::IndexID id) {
  auto key = indexIDKey(device, folder);
  if (!key) return key.error();
  auto val = id.Marshal();
  // A failed write is passed to Fatalf, so the error a caller can get back from this method comes
  // from building the key.
  if (auto err = store_->Put(*key, {reinterpret_cast<const char*>(val.data()), val.size()})) {
    l().Fatalf("storing index ID: {}", err);
  }
  return {};
}

// With local true only the local device's IDs are deleted, with false those of all other devices.
// A key whose device cannot be resolved counts as not local and goes with the second group.
void Instance::dropDeltaIndexIDs(bool local) {
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(std::string(1, static_cast<char>(KeyKindIndexID))));
  while (it->Next()) {
    auto device = indexIDDevice(it->Key());
    bool isLocal = device && *device == deviceBytes(protocol::LocalDeviceID);
    if (isLocal == local) t.Delete(it->Key());
  }
  if (auto err = it->Err()) l().Warnf("Dropping index IDs: {}", err);
}

base::Error Instance::dropIndexIDs(std::string_view folder) {
  auto num = folderIdx_.ID(folder);
  if (!num) return num.error();
  constexpr size_t kFolderAt = keyPrefixLen + keyDeviceLen;
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(std::string(1, static_cast<char>(KeyKindIndexID))));
  while (it->Next()) {
    const auto key = it->Key();
    // The length test comes first, as it guarantees that the four bytes of the folder number are
    // there to read. It also passes over keys of any other shape.
    if (key.size() == kFolderAt + keyFolderLen && readUint32(key, kFolderAt) == *num) {
      t.Delete(key);
      t.checkFlush();
    }
  }
  return it->Err();
}

// ---- Bulk deletion ----

void Instance::dropPrefix(std::string_view prefix) {
  // A failure of the walk is logged and not returned, so dropMtimes and dropFolderMeta report only
  // that their prefix could not be made.
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(prefix));
  while (it->Next()) t.Delete(it->Key());
  if (auto err = it->Err()) l().Warnf("Dropping database entries: {}", err);
}

base::Error Instance::dropMtimes(std::string_view folder) {
  auto prefix = mtimesKey(folder);
  if (!prefix) return prefix.error();
  dropPrefix(*prefix);
  return {};
}

base::Error Instance::dropFolderMeta(std::string_view folder) {
  auto prefix = folderMetaKey(folder);
  if (!prefix) return prefix.error();
  dropPrefix(*prefix);
  return {};
}

}  // namespace tw::db

// ---- Queries ----

namespace tw::db {

namespace {

// The name a prefixed walk starts with (the prefix without one trailing
// "/") and the prefix of the names below it (that name and "/").
std::pair<std::string_view, std::string> splitPrefix(std::string_view prefix) {
  // Both "a/b" and "a/b/" give the name "a/b" and the prefix "a/b/". The added slash keeps a
  // sibling such as "a/bc" out of the walk. The first result is a view into prefix, the second
  // owns its text.
  std::string_view own = prefix;
  if (own.ends_with('/')) own.remove_suffix(1);
  std::string below(own);
  below.push_back('/');
  return {own, std::move(below)};
}

// Walks the global version lists under the key prefix in the snapshot of
// t, handing fn the transaction, each list's name and the list; lists that
// do not decode are passed over. Stops when fn returns false.
template <typename Fn>
void walkGlobals(readOnlyTransaction& t, const std::string& prefix, Fn&& fn) {
  // The name handed to fn points into the iterator's key and must be copied to outlast the call.
  // Callers take Versions.front() without a test, so a list that gets this far must have at least
  // one entry.
  auto it = t.newIterator(PrefixRange(prefix));
  while (it->Next()) {
    auto vl = unmarshalVersionList(it->Value());
    if (!vl) continue;
    if (!fn(t, Instance::globalKeyName(it->Key()), *vl)) return;
  }
}

// One stored record as read: nothing when missing, unreadable or
// undecodable (the last two logged at debug level).
template <typename T>
std::optional<T> decodeRecord(const base::Result<std::string_view>& val) {
  if (!val) {
    if (!base::Is(val.error(), ErrNotFound)) l().Debugln("surprise error:", val.error());
    return std::nullopt;
  }
  T f;
  if (auto err = f.Unmarshal(asBytes(*val))) {
    l().Debugln("unmarshal error:", err);
    return std::nullopt;
  }
  return f;
}

// One stored record read live.
template <typename T>
std::optional<T> readRecord(Store& store, std::string_view key) {
  auto val = store.Get(key);
  // The error is passed through decodeRecord as well, so that a live read and a read through
  // GetMany log and classify failures alike.
  if (!val) return decodeRecord<T>(base::Fail(val.error()));
  return decodeRecord<T>(std::string_view(*val));
}

}  // namespace

// Both branches read the same stored bytes; truncate only chooses the type they are decoded into.
std::optional<FileIntf> Instance::getFileTrunc(std::string_view key, bool truncate) {
  if (truncate) {
    if (auto f = readRecord<FileInfoTruncated>(*store_, key)) return FileIntf(std::move(*f));
  } else if (auto f = readRecord<protocol::FileInfo>(*store_, key)) {
    return FileIntf(std::move(*f));
  }
  return std::nullopt;
}

std::optional<protocol::FileInfo> Instance::getFile(std::string_view key) {
  return readRecord<protocol::FileInfo>(*store_, key);
}

std::optional<FileInfoTruncated> Instance::getTruncated(std::string_view key) {
  return readRecord<FileInfoTruncated>(*store_, key);
}

// Calls arrive in key order, not in the order of keys, so fn must use i to match a result to its
// key. A missing or undecodable record still gets its call, with an empty optional.
void Instance::getFiles(std::span<const std::string> keys, const FilesFn& fn) {
  GetMany(*store_, keys, [&](size_t i, const base::Result<std::string_view>& val) {
    fn(i, decodeRecord<protocol::FileInfo>(val));
  });
}

std::optional<FileIntf> Instance::getGlobal(std::string_view folder, std::string_view name,
                                            bool truncate) {
  // A single read of the live store sees what a fresh snapshot would.
  auto gk = globalKey(folder, name);
  if (!gk) return std::nullopt;
  auto val = store_->Get(*gk);
  if (!val) return std::nullopt;
  auto vl = unmarshalVersionList(*val);
  if (!vl) return std::nullopt;
  // The first entry of the list is the winning version, and its device is the one whose record
  // describes the global file. The list itself holds no file details, hence the second lookup.
  auto dk = deviceKey(folder, bytesView(vl->Versions.front().Device), name);
  if (!dk) return std::nullopt;
  return getFileTrunc(*dk, truncate);
}

std::vector<protocol::DeviceID> Instance::availability(std::string_view folder,
                                                       std::string_view name) {
  std::vector<protocol::DeviceID> out;
  auto gk = globalKey(folder, name);
  if (!gk) return out;
  auto val = store_->Get(*gk);
  if (!val) {
    if (!base::Is(val.error(), ErrNotFound)) l().Debugln("surprise error:", val.error());
    return out;
  }
  auto vl = unmarshalVersionList(*val);
  if (!vl) return out;
  // Relies on entries with the winning version standing together at the head of the list. With A
  // at version 2, B at 2 but invalid, C at 2 and D at 1, the result is A and C: B is skipped, and
  // D ends the loop.
  const auto& global = vl->Versions.front().Version;
  for (const auto& v : vl->Versions) {
    if (!v.Version.Equal(global)) break;
    if (v.Invalid) continue;
    if (auto id = storedDeviceID(v.Device)) out.push_back(*id);
  }
  return out;
}

// With a prefix, the entry of that exact name is delivered first and the names below it
// afterwards. One walk from "a/b" would not do, because names such as "a/b-c" and "a/b.txt" sort
// between "a/b" and "a/b/".
void Instance::withHave(std::string_view folder, std::string_view device, std::string_view prefix,
                        bool truncate, const Iterator& fn) {
  base::Result<std::string> walk;
  if (prefix.empty()) {
    walk = deviceKey(folder, device, "");
  } else {
    auto [own, below] = splitPrefix(prefix);
    if (auto key = deviceKey(folder, device, own)) {
      if (auto f = getFileTrunc(*key, true); f && !fn(std::move(*f))) return;
    }
    walk = deviceKey(folder, device, below);
  }
  if (!walk) return;

  readOnlyTransaction t(*this);
  auto it = t.newIterator(PrefixRange(*walk));
  while (it->Next()) {
    auto f = unmarshalTrunc(it->Value(), truncate);
    // One record that does not decode is passed over, so it does not hide those after it.
    if (!f) {
      l().Debugln("unmarshal error:", f.error());
      continue;
    }
    if (!fn(std::move(*f))) return;
  }
}

std::optional<Instance::Children> Instance::children(std::string_view folder,
                                                     std::string_view device, std::string_view dir,
                                                     size_t max) {
  Children out;
  // An empty dir means the top level, where nothing follows the numbers in the prefix. Otherwise
  // the slash limits the walk to names inside dir and leaves out a neighbour that merely starts
  // with the same letters.
  auto prefix = deviceKey(folder, device, dir.empty() ? std::string() : std::string(dir) + "/");
  if (!prefix) return out;  // a folder or device without a number has no records

  readOnlyTransaction t(*this);
  auto it = t.newIterator(PrefixRange(*prefix));
  for (bool more = it->Next(); more;) {
    std::string_view key = it->Key();
    // The search starts behind the prefix. From the start of the key it would find the slashes in
    // dir, or a byte of a folder or device number that happens to equal "/", as in number 47.
    size_t slash = key.find('/', prefix->size());
    if (slash != std::string_view::npos) {
      // A name below a subdirectory: the first key past all of them is the
      // subdirectory's name followed by the byte after "/".
      std::string past(key.substr(0, slash));
      // For the key of "a/b/c/d" seen from dir "a", past ends in "a/b0", since "0" follows "/" in
      // byte order. One Seek thus skips the whole of "a/b/", however many names it holds. The text
      // is copied first because Seek may invalidate key.
      past.push_back(static_cast<char>('/' + 1));
      more = it->Seek(past);
      continue;
    }
    // Tested before the entry is added, so exactly max entries are still returned and one more
    // turns the answer into nothing. A caller can thereby tell a complete listing from one that
    // was too large.
    if (out.size() == max) return std::nullopt;
    if (auto f = decodeRecord<protocol::FileInfo>(it->Value())) {
      out.emplace_back(std::string(key.substr(prefix->size())), std::move(*f));
    }
    more = it->Next();
  }
  if (auto err = it->Err()) {
    l().Debugln("surprise error:", err);
    return std::nullopt;
  }
  return out;
}

void Instance::withHaveSequence(std::string_view folder, int64_t startSeq, const Iterator& fn) {
  // The walk includes startSeq but stops short of the highest int64_t value, because the end of a
  // Range is exclusive.
  auto first = sequenceKey(folder, startSeq);
  auto last = sequenceKey(folder, std::numeric_limits<int64_t>::max());
  if (!first || !last) return;

  readOnlyTransaction t(*this);
  auto it = t.newIterator(Range{std::move(*first), std::move(*last)});
  while (it->Next()) {
    // The value of a sequence entry is the key of a device record. That record is read from the
    // live store while the entries come from the snapshot, so it may have gone in the meantime;
    // such an entry is logged and skipped.
    auto f = getFile(it->Value());
    if (!f) {
      auto key = it->Key();
      uint64_t seq = 0;
      for (size_t i = key.size() - keySequenceLen; i < key.size(); i++) {
        seq = seq << 8 | static_cast<uint8_t>(key[i]);
      }
      l().Debugln("missing file for sequence number", static_cast<int64_t>(seq));
      continue;
    }
    if (!fn(std::move(*f))) return;
  }
}

void Instance::withGlobal(std::string_view folder, std::string_view prefix, bool truncate,
                          const Iterator& fn) {
  base::Result<std::string> walk;
  if (prefix.empty()) {
    walk = globalKey(folder, "");
  } else {
    auto [own, below] = splitPrefix(prefix);
    if (auto f = getGlobal(folder, own, truncate); f && !fn(std::move(*f))) return;
    walk = globalKey(folder, below);
  }
  if (!walk) return;

  std::string dk;
  readOnlyTransaction t(*this);
  walkGlobals(t, *walk, [&](readOnlyTransaction&, std::string_view name, const VersionList& vl) {
    // A true result is an error here, and returning true moves on to the next list. The walk ends
    // early only when fn returns false, not because a key or record is missing.
    if (deviceKeyInto(dk, folder, bytesView(vl.Versions.front().Device), name)) return true;
    auto f = getFileTrunc(dk, truncate);
    return !f || fn(std::move(*f));
  });
}

void Instance::withNeed(std::string_view folder, std::string_view device, bool truncate,
                        const Iterator& fn) {
  auto walk = globalKey(folder, "");
  if (!walk) return;

  std::string dk;
  readOnlyTransaction t(*this);
  // The records are read in name order, so one reader per device walks
  // forward through that device's records in the same snapshot beside the
  // walk of the lists. The keys of one device's records differ only in the
  // name, so the part before it is made once, not numbered anew per record.
  struct deviceRecords {
    std::string device;
    std::string keyPrefix;  // empty until made
    std::unique_ptr<SortedReader> reader;
  };
  std::vector<deviceRecords> devices;
  // Finds the device's entry or adds one. The reference points into the vector and may dangle once
  // another device is added, so it must not be kept across calls. The name is copied because dev
  // is a view into a list that is decoded anew for each file.
  auto recordsOf = [&](std::string_view dev) -> deviceRecords& {
    for (auto& d : devices) {
      if (d.device == dev) return d;
    }
    return devices.emplace_back(
        deviceRecords{std::string(dev), {}, std::make_unique<SortedReader>(store(), t.snapshot())});
  };
  walkGlobals(t, *walk, [&](readOnlyTransaction&, std::string_view name, const VersionList& vl) {
    const auto& global = vl.Versions.front();
    const FileVersion* own = nullptr;
    for (const auto& v : vl.Versions) {
      if (sameDevice(v.Device, device)) {
        own = &v;
        break;
      }
    }
    const bool have = own != nullptr;
    // A device needs a file when it has no entry in the list or when its version does not cover
    // the winning one. An entry marked invalid still counts as having the file, so with a covering
    // version it is not reported.
    const bool behind = have && !own->Version.GreaterEqual(global.Version);
    if (have && !behind) return true;

    // Tries the devices holding the winning version in list order until one record can be read and
    // decoded. If A's record is missing and B has the same version, B's is used. At most one
    // record per name reaches fn.
    for (const auto& v : vl.Versions) {
      if (!v.Version.Equal(global.Version)) break;
      if (v.Invalid) continue;
      auto& recs = recordsOf(bytesView(v.Device));
      // A prefix that could not be made is tried again with the next record.
      if (recs.keyPrefix.empty()) {
        auto prefix = deviceKey(folder, recs.device, "");
        if (!prefix) {
          l().Debugln("surprise error:", prefix.error());
          continue;
        }
        recs.keyPrefix = std::move(*prefix);
      }
      dk.assign(recs.keyPrefix).append(name);
      // The returned view lasts until this reader's next call, so it is decoded straight away.
      // Names come in ascending order, which is what lets the reader step forward instead of
      // searching afresh.
      auto val = recs.reader->Get(dk);
      if (!val) {
        l().Debugln("surprise error:", val.error());
        continue;
      }
      auto f = unmarshalTrunc(*val, truncate);
      if (!f) {
        l().Debugln("unmarshal error:", f.error());
        continue;
      }
      // A deleted file that the device never had is never needed.
      if (f->IsDeleted() && !have) break;
      if (l().IsDebugging()) {
        l().Debugf(
            "need folder={} device={} name={} need={} have={} invalid={} haveV={} globalV={} "
            "globalDev={}",
            logFolder(folder), storedDeviceText(device), base::Quote(name), behind, have,
            have && own->Invalid, have ? own->Version : protocol::Vector{}, global.Version,
            storedDeviceText(global.Device));
      }
      return fn(std::move(*f));
    }
    return true;
  });
}

void Instance::withAllFolderTruncated(std::string_view folder, const FolderIterator& fn) {
  auto walk = folderPrefixKey(KeyKindDeviceFile, folder);
  if (!walk) return;

  // A read-write transaction, because records with unusable names are removed during what is
  // otherwise a read.
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(*walk));
  // Keys come grouped by device, so the device is looked up once per group.
  std::optional<uint32_t> deviceNum;
  std::string device, gk;
  while (it->Next()) {
    const auto key = it->Key();
    if (key.size() < kDeviceKeyNameAt) continue;
    const uint32_t num = readUint32(key, keyPrefixLen + keyFolderLen);
    if (deviceNum != num) {
      device = deviceKeyDevice(key);
      deviceNum = num;
    }
    FileInfoTruncated f;
    if (auto err = f.Unmarshal(asBytes(it->Value()))) {
      l().Debugln("unmarshal error:", err);
      continue;
    }
    if (f.Name.empty() || f.Name == "." || f.Name == ".." || f.Name == "/") {
      l().Infof("Dropping invalid filename {} from database", base::Quote(f.Name));
      if (auto err = globalKeyInto(gk, folder, f.Name)) l().Fatalf("{}", err);
      // The device's entry in the global list is removed along with its record, as a list entry
      // left behind would point at a record that no longer exists. No metadata tracker is passed,
      // unlike in dropDeviceFolder.
      t.removeFromGlobal(gk, folder, device, f.Name, nullptr);
      t.Delete(key);
      t.checkFlush();
      continue;
    }
    if (!fn(device, std::move(f))) return;
  }
}

int64_t Instance::lastSequence(std::string_view folder) {
  auto prefix = folderPrefixKey(KeyKindSequence, folder);
  if (!prefix) return 0;
  auto it = store_->NewIterator(PrefixRange(*prefix));
  // Sequence numbers sort as bytes, so the last key of the prefix holds the highest one and no
  // walk is needed. The result is 0 when there are no entries or the key has an unexpected length.
  if (!it->Last()) return 0;
  auto key = it->Key();
  if (key.size() != prefix->size() + keySequenceLen) return 0;
  uint64_t seq = 0;
  for (size_t i = prefix->size(); i < key.size(); i++)
    seq = seq << 8 | static_cast<uint8_t>(key[i]);
  return static_cast<int64_t>(seq);
}

// ---- Maintenance ----

namespace {

// Deletions of a whole key range go out in pieces of this many, so that
// dropping a large folder needs no batch of its size.
constexpr size_t kDropPieceOps = 1000;

// The range as a whole is not deleted atomically: 2500 keys go out as batches of 1000, 1000 and
// 500. If a write fails the function stops, and the pieces written before it stay deleted.
void dropRange(Store& store, const Snapshot* snap, const Range& range, std::string_view what) {
  WriteBatch batch;
  auto write = [&] {
    if (auto err = store.Write(batch)) {
      l().Warnf("Dropping {}: {}", what, err);
      return false;
    }
    // Needed after every successful write, or the next piece would repeat these deletions and the
    // length test would hold for each further key.
    batch.Reset();
    return true;
  };
  auto it = store.NewIterator(range, snap);
  while (it->Next()) {
    batch.Delete(it->Key());
    if (batch.Len() >= kDropPieceOps && !write()) return;
  }
  // After a read error the deletions gathered so far are still written.
  if (auto err = it->Err()) l().Warnf("Dropping {}: {}", what, err);
  if (batch.Len() > 0) write();
}

}  // namespace

void Instance::dropFolder(std::string_view folder) {
  // The folder's keys of each kind lie together under its number.
  auto snap = store_->NewSnapshot();
  // A failure within one kind is logged by dropRange and the next kind is still attempted. The
  // folder's number is not removed, so a folder added again under the same name gets its old
  // number back.
  for (auto [kind, what] : {std::pair{KeyKindDeviceFile, "device records"},
                            std::pair{KeyKindSequence, "sequence entries"},
                            std::pair{KeyKindGlobal, "global version lists"}}) {
    auto prefix = folderPrefixKey(kind, folder);
    if (!prefix) {
      l().Warnf("Dropping folder {}: {}", logFolder(folder), prefix.error());
      return;
    }
    dropRange(*store_, snap.get(), PrefixRange(*prefix), what);
  }
}

void Instance::dropDeviceFolder(std::string_view device, std::string_view folder,
                                metadataTracker& meta) {
  // Device keys start with folder and device, so the empty name gives a prefix that covers exactly
  // this device's records in this folder.
  auto prefix = deviceKey(folder, device, "");
  if (!prefix) l().Fatalf("building a database key: {}", prefix.error());
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(*prefix));
  std::string gk;
  while (it->Next()) {
    const auto name = deviceKeyName(it->Key());
    if (auto err = globalKeyInto(gk, folder, name)) l().Fatalf("building a database key: {}", err);
    // Each record leaves the global list of its name as well, with meta passed along to the
    // removal. The name is a view into the iterator's key, so it must be used before the next
    // step.
    t.removeFromGlobal(gk, folder, device, name, &meta);
    t.Delete(it->Key());
    t.checkFlush();
  }
  if (auto err = it->Err())
    l().Warnf("Dropping device records of folder {}: {}", logFolder(folder), err);
}

// Checks each version list against the device records and keeps the entries whose record exists.
// If the list is A, B, C and A's record is missing, it is rewritten as B, C and B's file is
// counted in meta. A list with nothing left is deleted.
void Instance::checkGlobals(std::string_view folder, metadataTracker& meta) {
  auto prefix = folderPrefixKey(KeyKindGlobal, folder);
  if (!prefix) {
    l().Debugln("surprise error:", prefix.error());
    return;
  }
  readWriteTransaction t(*this);
  auto it = t.newIterator(PrefixRange(*prefix));
  std::string dk;
  std::vector<uint8_t> enc;
  while (it->Next()) {
    auto vl = unmarshalVersionList(it->Value());
    if (!vl) continue;
    const auto name = globalKeyName(it->Key());
    VersionList kept;
    for (auto& v : vl->Versions) {
      if (auto err = deviceKeyInto(dk, folder, bytesView(v.Device), name)) {
        l().Debugln("surprise error:", err);
        return;
      }
      auto val = t.get(dk);
      if (!val) {
        if (base::Is(val.error(), ErrNotFound)) continue;  // the entry goes
        l().Debugln("surprise error:", val.error());
        // Only a definite "not found" may remove an entry. On any other read error the check
        // stops, since the record may well exist.
        return;
      }
      // The global counts take the head the list has after the repair, so
      // that a list whose first entry went still has its winner counted.
      if (kept.Versions.empty()) {
        FileInfoTruncated f;
        // Unmarshal returns an error, so the negation means success; a head that does not decode
        // is kept in the list but not counted.
        if (!f.Unmarshal(asBytes(*val))) meta.addFile(globalDeviceID, f);
      }
      kept.Versions.push_back(std::move(v));
    }
    // The original list still has its full length, because its elements were moved from, not
    // erased. Equal sizes mean that nothing was dropped, and the stored list is then not
    // rewritten.
    if (kept.Versions.size() != vl->Versions.size()) {
      if (kept.Versions.empty()) {
        t.Delete(it->Key());
      } else {
        // The buffer must have its full size before encoding, as EncodeUnchecked is given only a
        // pointer and no length.
        enc.resize(kept.ProtoSize());
        kept.EncodeUnchecked(enc.data());
        t.Put(it->Key(), bytesView(enc));
      }
    }
    t.checkFlush();
  }
  l().Debugf("db check completed for {}", logFolder(folder));
}

std::vector<std::string> Instance::ListFolders() {
  std::vector<std::string> out;
  auto snap = store_->NewSnapshot();
  // The next kind byte is the exclusive end, so the range covers all global lists and nothing of
  // other kinds.
  const std::string end(1, static_cast<char>(KeyKindGlobal + 1));
  std::string start(1, static_cast<char>(KeyKindGlobal));
  // One short walk per folder number: after the first list of a number the
  // walk continues at the next number, so the cost grows with the folders,
  // not with the lists.
  for (;;) {
    auto it = store_->NewIterator(Range{start, end}, snap.get());
    if (!it->Next()) break;
    const auto key = it->Key();
    if (key.size() < kGlobalKeyNameAt) {  // not a list key; step past it
      // Adding a zero byte gives the smallest string greater than key, so no other key can be
      // skipped.
      start = std::string(key) + '\0';
      continue;
    }
    const uint32_t num = readUint32(key, keyPrefixLen);
    if (auto folder = folderIdx_.Val(num)) out.push_back(std::move(*folder));
    // Without this stop, num + 1 would wrap to 0 and the loop would begin again at the first
    // folder.
    if (num == std::numeric_limits<uint32_t>::max()) break;
    // Cuts start back to its kind byte before adding the next number. With lists for folders 1 and
    // 7, the walks begin at the bare kind byte, at 2 and at 8, and the third finds nothing.
    start.resize(keyPrefixLen);
    appendUint32(start, num + 1);
  }
  std::sort(out.begin(), out.end());
  // Removing repeats needs the sorted order made just before. A name can occur twice when two
  // numbers resolve to the same folder.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tw::db
