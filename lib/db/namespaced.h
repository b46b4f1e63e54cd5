// NamespacedKV: a small typed key-value view over the index database's store.
// Every key is a fixed prefix followed directly by the caller's key; values
// take one of five byte forms:
//   int64   8 bytes, two's complement, big-endian
//   time    15 bytes: 01, seconds since year 1 UTC (8), nanoseconds (4),
//           zone offset in minutes (2, signed; FF FF = UTC), all big-endian
//   string  the bytes as they are
//   bytes   the bytes as they are
//   bool    1 byte: 00 for true, 01 for false
// It writes the store directly, outside transactions; each single-key call is
// one atomic store operation. It is the modification-time overlay's Database.
// Borrows the Instance, which must outlive it. No lock and no changing
// state: safe from any thread. Copyable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "fs/database.h"

namespace tw::db {

class Instance;

class NamespacedKV final : public fs::Database {
 public:
  NamespacedKV(Instance& db, std::string prefix) : db_(&db), prefix_(std::move(prefix)) {}

  // Puts and Delete report no failure (a failed write is only logged at
  // debug level); readers then find the old value or none.
  void PutInt64(std::string_view key, int64_t val);
  // A time whose zone offset is not a whole number of minutes, or is exactly
  // one minute west of UTC, has no stored form: an empty value is stored,
  // which reads back as not found.
  void PutTime(std::string_view key, const base::Time& val);
  void PutString(std::string_view key, std::string_view val);
  void PutBytes(std::string_view key, std::string_view val) override;
  void PutBool(std::string_view key, bool val);

  // Reads answer nothing when the key is missing, the store fails, or the
  // stored value is too short for its form (a time must be exactly 15 bytes
  // of form 1).
  std::optional<int64_t> Int64(std::string_view key) const;
  std::optional<base::Time> Time(std::string_view key) const;
  std::optional<std::string> String(std::string_view key) const;
  std::optional<std::string> Bytes(std::string_view key) override;
  std::optional<bool> Bool(std::string_view key) const;

  void Delete(std::string_view key) override;
  // Deletes every key of the namespace, in batches of 65 deletions. Keys
  // written meanwhile may survive. A failed batch write ends the process;
  // an error of the walk is returned after the keys found so far are gone.
  base::Error Reset();

  const std::string& prefix() const { return prefix_; }

 private:
  std::string key(std::string_view k) const;
  std::optional<std::string> get(std::string_view k) const;
  void put(std::string_view k, std::string_view val);

  Instance* db_;
  std::string prefix_;
};

NamespacedKV NewNamespacedKV(Instance& db, std::string_view prefix);

}  // namespace tw::db
