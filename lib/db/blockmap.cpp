#include "db/blockmap.h"

#include <fmt/format.h>

#include <optional>

#include "db/debug.h"
#include "db/leveldb_dbinstance.h"

namespace tw::db {

namespace {

constexpr size_t kHashLen = 32;
constexpr size_t kBlockKeyNameAt = keyPrefixLen + keyFolderLen + kHashLen;

// The key prefix of the folder's entries, of one hash when given.
std::string blockPrefix(uint32_t folder, std::span<const uint8_t> hash = {}) {
  std::string key;
  key.reserve(kBlockKeyNameAt);
  key.push_back(static_cast<char>(KeyKindBlock));
  appendUint32(key, folder);
  key.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  return key;
}

// The file name of a block-map key; any other key is a bug.
std::string_view blockKeyName(std::string_view key) {
  if (key.size() <= kBlockKeyNameAt) base::Bug("Incorrect key length");
  if (static_cast<uint8_t>(key[0]) != KeyKindBlock) base::Bug("Incorrect key type");
  return key.substr(kBlockKeyNameAt);
}

}  // namespace

template <typename Pick>
base::Error BlockMap::write(std::span<const protocol::FileInfo> fs, Pick pick) {
  WriteBatch batch;
  std::string key;
  auto& store = db_.store();
  for (const auto& f : fs) {
    if (batch.Len() > blockMapBatchLimit) {
      if (auto err = store.Write(batch)) return err;
      batch.Reset();
    }
    auto what = pick(f);
    if (!what) continue;
    for (size_t i = 0; i < f.Blocks.size(); i++) {
      const auto& hash = f.Blocks[i].Hash;
      // Only the local device's hashes enter the map, and they are all
      // SHA-256; another length would shift the name in the key.
      if (hash.size() != kHashLen) continue;
      key.clear();
      key.push_back(static_cast<char>(KeyKindBlock));
      appendUint32(key, folder_);
      key.append(reinterpret_cast<const char*>(hash.data()), hash.size());
      key.append(f.Name);
      if (*what == op::del) {
        batch.Delete(key);
        continue;
      }
      char val[4];
      const auto index = static_cast<uint32_t>(i);
      for (int k = 0; k < 4; k++) val[k] = static_cast<char>(index >> (24 - 8 * k));
      batch.Put(key, std::string_view(val, sizeof val));
    }
  }
  // A rescan that changed nothing reaches here with nothing to write.
  if (batch.Len() == 0) return {};
  return store.Write(batch);
}

base::Error BlockMap::Add(std::span<const protocol::FileInfo> fs) {
  return write(fs, [](const protocol::FileInfo& f) -> std::optional<op> {
    if (f.IsDirectory() || f.IsDeleted() || f.IsInvalid()) return std::nullopt;
    return op::put;
  });
}

base::Error BlockMap::Update(std::span<const protocol::FileInfo> fs) {
  return write(fs, [](const protocol::FileInfo& f) -> std::optional<op> {
    if (f.IsDirectory()) return std::nullopt;
    return f.IsDeleted() || f.IsInvalid() ? op::del : op::put;
  });
}

base::Error BlockMap::Discard(std::span<const protocol::FileInfo> fs) {
  return write(fs, [](const protocol::FileInfo&) -> std::optional<op> { return op::del; });
}

base::Error BlockMap::Drop() {
  WriteBatch batch;
  auto& store = db_.store();
  auto it = store.NewIterator(PrefixRange(blockPrefix(folder_)));
  while (it->Next()) {
    if (batch.Len() > blockMapBatchLimit) {
      if (auto err = store.Write(batch)) return err;
      batch.Reset();
    }
    batch.Delete(it->Key());
  }
  if (auto err = it->Err()) return err;
  if (batch.Len() == 0) return {};
  return store.Write(batch);
}

bool BlockFinder::Iterate(std::span<const std::string> folders, std::span<const uint8_t> hash,
                          const BlockFinderFn& fn) {
  for (const auto& folder : folders) {
    auto num = db_.folderIdx().ID(folder);
    if (!num) {
      l().Debugf("block finder: numbering folder {}: {}", db_.logFolder(folder), num.error());
      continue;
    }
    // Every stored hash is 32 bytes; another length can match nothing.
    if (hash.size() != kHashLen) continue;
    auto it = db_.store().NewIterator(PrefixRange(blockPrefix(*num, hash)));
    while (it->Next()) {
      auto val = it->Value();
      if (val.size() < 4) continue;  // not an entry this map wrote
      uint32_t index = 0;
      for (int k = 0; k < 4; k++) index = index << 8 | static_cast<uint8_t>(val[k]);
      if (fn(folder, blockKeyName(it->Key()), static_cast<int32_t>(index))) return true;
    }
    // A walk error skips the rest of this folder.
  }
  return false;
}

std::string BlockFinder::String() const { return fmt::format("BlockFinder@{}", fmt::ptr(this)); }

}  // namespace tw::db
