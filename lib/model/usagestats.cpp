// Connection and usage statistics: the per-device connection table for the
// GUI and the model's share of the usage report.
#include <nlohmann/json.hpp>

#include "model/blockstats.h"
#include "model/connectioninfo.h"
#include "model/model.h"
#include "modelview/connection.h"
#include "protocol/counting.h"

namespace tw::model {

namespace {

// The client name whose peers show their version alone.
constexpr std::string_view kOwnClientName = "tarnwick";

// The counts of the usage report's "ignoreStats", all present from 0.
nlohmann::json emptyIgnoreStats() {
  nlohmann::json stats = nlohmann::json::object();
  for (const char* key : {"lines", "inverts", "folded", "deletable", "rooted", "includes",
                          "escapedIncludes", "doubleStars", "stars"}) {
    stats[key] = 0;
  }
  return stats;
}

// The text without white space at either end.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

bool cutPrefix(std::string& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

// Adds what one ignore line uses to the counts. The prefixes come off as
// the parser takes them: in any order, each at most once.
void countIgnoreLine(std::string line, nlohmann::json& stats) {
  bool inverted = false;
  bool folded = false;
  bool deletable = false;
  for (;;) {
    if (!inverted && cutPrefix(line, "!")) {
      inverted = true;
      stats["inverts"] = stats["inverts"].get<int64_t>() + 1;
    } else if (!folded && cutPrefix(line, "(?i)")) {
      folded = true;
      stats["folded"] = stats["folded"].get<int64_t>() + 1;
    } else if (!deletable && cutPrefix(line, "(?d)")) {
      deletable = true;
      stats["deletable"] = stats["deletable"].get<int64_t>() + 1;
    } else {
      break;
    }
  }
  // A trailing "**" and a leading "**/" change nothing of what matches.
  if (line.ends_with("**")) line.resize(line.size() - 2);
  cutPrefix(line, "**/");

  auto add = [&](const char* key) { stats[key] = stats[key].get<int64_t>() + 1; };
  if (line.starts_with('/')) {
    add("rooted");
  } else if (line.starts_with("#include ")) {
    add("includes");
    if (line.find("..") != std::string::npos) add("escapedIncludes");
  }
  if (line.find("**") != std::string::npos) {
    add("doubleStars");
    std::string rest;
    for (size_t i = 0; i < line.size(); i++) {
      if (line.compare(i, 2, "**") == 0) {
        i++;
        continue;
      }
      rest.push_back(line[i]);
    }
    line = std::move(rest);
  }
  if (line.find('*') != std::string::npos) add("stars");
}

}  // namespace

void to_json(nlohmann::json& j, const ConnectionInfo& c) {
  j = nlohmann::json{{"at", c.At.RFC3339Nano()},
                     {"inBytesTotal", c.InBytesTotal},
                     {"outBytesTotal", c.OutBytesTotal},
                     {"connected", c.Connected},
                     {"paused", c.Paused},
                     {"address", c.Address},
                     {"clientVersion", c.ClientVersion},
                     {"type", c.Type}};
}

nlohmann::json Model::ConnectionStats() {
  nlohmann::json conns = nlohmann::json::object();
  {
    readLock f(fmut_);
    readLock p(pmut_);
    // Held for the loop: a commit meanwhile replaces the wrapper's map.
    const auto devices = cfg_.Devices();
    for (const auto& [device, dc] : *devices) {
      ConnectionInfo ci;
      if (auto it = helloMessages_.find(device); it != helloMessages_.end()) {
        const auto& hello = it->second;
        ci.ClientVersion = trimSpace(hello.ClientName == kOwnClientName
                                         ? hello.ClientVersion
                                         : hello.ClientName + " " + hello.ClientVersion);
      }
      ci.Paused = dc.Paused;
      if (auto it = conn_.find(device); it != conn_.end()) {
        const auto& conn = *it->second;
        ci.Connected = true;
        ci.Type = conn.Type();
        auto st = conn.Statistics();
        ci.At = st.At;
        ci.InBytesTotal = st.InBytesTotal;
        ci.OutBytesTotal = st.OutBytesTotal;
        ci.Address = conn.RemoteAddr();
      }
      conns[device.String()] = ci;
    }
  }
  auto [in, out] = protocol::TotalInOut();
  ConnectionInfo total{.At = clock_.Now(), .InBytesTotal = in, .OutBytesTotal = out};
  return nlohmann::json{{"connections", std::move(conns)}, {"total", total}};
}

nlohmann::json Model::UsageReportingStats(int version, bool preview) {
  nlohmann::json res = nlohmann::json::object();
  if (version <= 2) return res;

  nlohmann::json blocks = nlohmann::json::object();
  for (const auto& [kind, count] : blockStatsCopy(/*reset=*/!preview)) blocks[kind] = count;
  res["blockStats"] = std::move(blocks);

  nlohmann::json transports = nlohmann::json::object();
  {
    writeLock p(pmut_);
    for (const auto& [device, conn] : conn_) {
      auto& n = transports[conn->Transport()];
      n = n.is_null() ? 1 : n.get<int64_t>() + 1;
    }
  }
  res["transportStats"] = std::move(transports);

  nlohmann::json ignores = emptyIgnoreStats();
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto folders = cfg_.Folders();
  for (const auto& [folder, fc] : *folders) {
    auto ign = GetIgnores(folder);
    if (ign.err) continue;
    ignores["lines"] = ignores["lines"].get<int64_t>() + static_cast<int64_t>(ign.Lines.size());
    for (auto& line : ign.Lines) countIgnoreLine(std::move(line), ignores);
  }
  res["ignoreStats"] = std::move(ignores);
  return res;
}

}  // namespace tw::model
