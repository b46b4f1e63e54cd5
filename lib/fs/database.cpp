/*
 * Keeps the records in an ordered map under one mutex, held for the whole of each call. Results
 * are copies, so they stay valid after the lock is released.
 */
#include "fs/database.h"

namespace tw::fs {

std::optional<std::string> MemoryDatabase::Bytes(std::string_view key) {
  sync::LockGuard g(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void MemoryDatabase::PutBytes(std::string_view key, std::string_view value) {
  sync::LockGuard g(mu_);
  // A plain insert would keep the earlier value.
  data_.insert_or_assign(std::string(key), std::string(value));
}

void MemoryDatabase::Delete(std::string_view key) {
  sync::LockGuard g(mu_);
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
}

std::map<std::string, std::string> MemoryDatabase::Contents() {
  sync::LockGuard g(mu_);
  return {data_.begin(), data_.end()};
}

}  // namespace tw::fs
