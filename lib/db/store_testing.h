// Test helpers of the database component: a temporary directory, a store
// wrapper that records batch writes, can fail chosen puts and can stop
// writing as a crashed process would, a capture of the process logger's
// lines, record builders and a disk that keeps whole seconds. Only the
// component's tests include this.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/leveldb.h"
#include "db/leveldb_dbinstance.h"
#include "fs/forwarding.h"
#include "logger/logger.h"
#include "protocol/bep.h"

namespace tw::db::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dbtest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What a probedStore saw, and the failures it injects.
struct StoreProbe {
  std::mutex mu;
  std::vector<size_t> batchWrites;  // operations per written batch
  // When set and answering an error for a key, Put fails with it.
  std::function<base::Error(std::string_view key)> failPut;
  // When set, the process "dies" after that many more writes (batches,
  // puts, deletes): every later write is dropped as if it never reached the
  // disk, and counted in lostWrites.
  std::optional<size_t> writesLeft;
  size_t lostWrites = 0;

  std::vector<size_t> batches() {
    std::lock_guard g(mu);
    return batchWrites;
  }
  // Whether the next write is lost to the crash.
  bool loses() {
    std::lock_guard g(mu);
    if (!writesLeft) return false;
    if (*writesLeft == 0) return ++lostWrites, true;
    --*writesLeft;
    return false;
  }
};

class probedStore : public Store {
 public:
  probedStore(std::unique_ptr<Store> inner, std::shared_ptr<StoreProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  base::Result<std::string> Get(std::string_view key, const Snapshot* snap) override {
    return inner_->Get(key, snap);
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    std::function<base::Error(std::string_view)> fail;
    {
      std::lock_guard g(probe_->mu);
      fail = probe_->failPut;
    }
    if (fail) {
      if (auto err = fail(key)) return err;
    }
    if (probe_->loses()) return {};
    return inner_->Put(key, value);
  }
  base::Error Delete(std::string_view key) override {
    if (probe_->loses()) return {};
    return inner_->Delete(key);
  }
  base::Error Write(const WriteBatch& batch) override {
    {
      std::lock_guard g(probe_->mu);
      probe_->batchWrites.push_back(batch.Len());
    }
    if (probe_->loses()) return {};
    return inner_->Write(batch);
  }
  std::unique_ptr<Snapshot> NewSnapshot() override { return inner_->NewSnapshot(); }
  std::unique_ptr<StoreIterator> NewIterator(const Range& range, const Snapshot* snap) override {
    return inner_->NewIterator(range, snap);
  }

 private:
  std::unique_ptr<Store> inner_;
  std::shared_ptr<StoreProbe> probe_;
};

// The LevelDB opener with every store it makes wrapped in a probedStore.
inline StoreOpener ProbedOpener(std::shared_ptr<StoreProbe> probe) {
  auto real = LevelDBOpener();
  auto wrap =
      [probe](base::Result<std::unique_ptr<Store>> s) -> base::Result<std::unique_ptr<Store>> {
    if (!s) return s;
    return std::make_unique<probedStore>(std::move(*s), probe);
  };
  return StoreOpener{
      .open = [real, wrap](const std::string& p) { return wrap(real.open(p)); },
      .recover = [real, wrap](const std::string& p) { return wrap(real.recover(p)); },
  };
}

// Opens the database in dir, failing the test when it cannot.
inline std::unique_ptr<Instance> MustOpen(const std::string& dir,
                                          std::shared_ptr<StoreProbe> probe = nullptr) {
  auto db = probe ? openWith(dir, ProbedOpener(probe)) : Open(dir);
  if (!db) {
    ADD_FAILURE() << "open " << dir << ": " << db.error().Text();
    return nullptr;
  }
  return std::move(*db);
}

// Collects the lines the process logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard g(mu_);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() {
    logger::DefaultLogger().SetOutput(
        [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every key of the store that begins with prefix.
inline std::vector<std::string> keys(Instance& db, std::string_view prefix) {
  std::vector<std::string> out;
  auto it = db.store().NewIterator(PrefixRange(prefix));
  while (it->Next()) out.emplace_back(it->Key());
  return out;
}

// A version vector from (short ID, value) pairs, in the order given.
inline protocol::Vector vec(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({protocol::ShortID{id}, value});
  return v;
}

// A file record: the name, version and size; everything else zero.
inline protocol::FileInfo file(std::string name, protocol::Vector version, int64_t size = 0) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Version = std::move(version);
  f.Size = size;
  return f;
}

// The same record marked invalid.
inline protocol::FileInfo invalid(protocol::FileInfo f) {
  f.Invalid = true;
  return f;
}

// A key or stored value from its bytes.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A disk that keeps only whole seconds.
class wholeSecondsFS : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    return next().Chtimes(name, atime, base::Time::Unix(mtime.UnixSec(), 0));
  }
};

}  // namespace tw::db::testing
