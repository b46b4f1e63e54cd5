#include "redaction.h"

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "events/events.h"
#include "foldersecret/secret.h"

namespace tw::tarnwick {

namespace {

// Parsed secrets kept for their hashes; the cache starts afresh beyond this,
// since peers can name any number of folders.
constexpr size_t kMaxCachedLogNames = 256;

struct logNameCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> hashes;  // secret text -> hash; guarded by mu
};

logNameCache& cache() {
  static auto* c = new logNameCache;  // never destroyed: events may be logged during exit
  return *c;
}

}  // namespace

std::string folderLogName(std::string_view folder) {
  logNameCache& c = cache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.hashes.find(folder); it != c.hashes.end()) return it->second;
  }
  auto key = foldersecret::FromString(folder);
  if (!key) return std::string(folder);
  std::string hash = (*key)->Hash();
  std::lock_guard lk(c.mu);
  if (c.hashes.size() >= kMaxCachedLogNames) c.hashes.clear();
  c.hashes.emplace(std::string(folder), hash);
  return hash;
}

nlohmann::json redactFolderSecrets(const nlohmann::json& data) {
  using nlohmann::json;
  switch (data.type()) {
    case json::value_t::string:
      return folderLogName(data.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& v : data) out.push_back(redactFolderSecrets(v));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, v] : data.items()) out[folderLogName(k)] = redactFolderSecrets(v);
      return out;
    }
    default:
      return data;
  }
}

void installEventLogRedaction() { events::SetDebugDataFilter(&redactFolderSecrets); }

}  // namespace tw::tarnwick
