// Database: the small key-value store the modification-time overlay keeps
// its records in. The index database implements it with a namespaced view
// of one folder's keys; MemoryDatabase serves tests. Implementations must be
// safe for concurrent use; each call is one operation of the store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sync/sync.h"

namespace tw::fs {

class Database {
 public:
  virtual ~Database() = default;
  // The stored bytes, or nothing when the key is missing or the read failed.
  virtual std::optional<std::string> Bytes(std::string_view key) = 0;
  // Stores value under key, replacing any earlier one; failures are not reported.
  virtual void PutBytes(std::string_view key, std::string_view value) = 0;
  // Removes key; a missing key and failures are not reported.
  virtual void Delete(std::string_view key) = 0;
};

// An in-memory Database for tests. Safe from any thread.
class MemoryDatabase final : public Database {
 public:
  std::optional<std::string> Bytes(std::string_view key) override;
  void PutBytes(std::string_view key, std::string_view value) override;
  void Delete(std::string_view key) override;
  // A copy of everything stored.
  std::map<std::string, std::string> Contents();

 private:
  sync::Mutex mu_;
  std::map<std::string, std::string, std::less<>> data_;  // guarded by mu_
};

}  // namespace tw::fs
