// Tests only: a fake tracker on 127.0.0.1 over the shared fake HTTP(S)
// server. It decodes each announce, checks its code against the devices it
// knows (HMAC of device ID and folder hash under the key), remembers who
// announced which folder and by default answers with every device that
// announced the same folder. Tests may script the answer instead. Safe from
// any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/fakeserver.h"
#include "tracker/tracker.h"

namespace tw::tracker::testing {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

inline std::string BStr(std::string_view s) {
  return std::to_string(s.size()) + ":" + std::string(s);
}
inline std::string BInt(int64_t n) { return "i" + std::to_string(n) + "e"; }

inline std::string rawID(const protocol::DeviceID& id) {
  return {reinterpret_cast<const char*>(id.Bytes().data()), id.Bytes().size()};
}

// A reply with the given interval and peers (raw peer id, device name).
inline std::string Reply(int64_t interval,
                         const std::vector<std::pair<std::string, std::string>>& peers = {},
                         std::string_view extra = "") {
  std::string s = "d8:interval" + BInt(interval) + std::string(extra) + "5:peersl";
  for (const auto& [id, name] : peers) {
    s += "d7:peer id" + BStr(id) + "11:device name" + BStr(name) + "e";
  }
  return s + "ee";
}

// The query of a request target, form-decoded, keys in order.
inline std::multimap<std::string, std::string> ParseQuery(std::string_view target) {
  std::multimap<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  auto dec = [](std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        o += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 1) {
        o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    auto eq = part.find('=');
    out.emplace(dec(part.substr(0, eq)),
                eq == std::string_view::npos ? "" : dec(part.substr(eq + 1)));
  }
  return out;
}

struct Announce {
  std::multimap<std::string, std::string> query;
  std::string Get(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
  }
  std::optional<protocol::DeviceID> from;  // whose code it carried
  RecordedRequest req;
};

class FakeTracker {
 public:
  using Script = std::function<FakeResponse(const Announce&)>;

  explicit FakeTracker(FakeServer::Options o = {}, HMACKey key = BuiltinHMACKey())
      : key_(key), srv_(std::move(o)) {
    srv_.Handle([this](const RecordedRequest& r) { return serve(r); });
  }

  std::string URL() const { return srv_.URL("/announce"); }
  void Know(const protocol::DeviceID& id, std::string name = "") {
    std::lock_guard lk(mu_);
    known_.emplace_back(id, std::move(name));
  }
  void Answer(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Announce> Announces() {
    std::lock_guard lk(mu_);
    return announces_;
  }
  // Waits (real time, 10 s at most) for n announces in all.
  bool WaitAnnounces(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return announces_.size() >= n; });
  }
  // Announces that carried no code of a known device.
  int BadCodes() {
    std::lock_guard lk(mu_);
    return badCodes_;
  }

 private:
  FakeResponse serve(const RecordedRequest& r) {
    Announce a{ParseQuery(r.target), std::nullopt, r};
    Script script;
    std::string reply;
    {
      std::lock_guard lk(mu_);
      const auto hash = a.Get("info_hash");
      for (const auto& [id, name] : known_) {
        foldersecret::HashBytes h{};
        if (hash.size() != h.size()) break;
        std::copy(hash.begin(), hash.end(), h.begin());
        if (AnnounceCode(key_, id, h) == a.Get("hmac")) a.from = id;
      }
      if (!a.from) badCodes_++;
      announces_.push_back(a);
      script = script_;
      if (a.from && !script) {
        auto& peers = byFolder_[hash];
        peers[*a.from] = a.Get("device_name");
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& [id, name] : peers) list.emplace_back(rawID(id), name);
        reply = Reply(10, list);
      }
    }
    cv_.notify_all();
    if (script) return script(a);
    if (!a.from) return FakeResponse{.status = 403, .body = "unknown code"};
    return FakeResponse{.body = reply};
  }

  const HMACKey key_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::pair<protocol::DeviceID, std::string>> known_;
  std::vector<Announce> announces_;
  std::map<std::string, std::map<protocol::DeviceID, std::string>> byFolder_;
  Script script_;
  int badCodes_ = 0;
  FakeServer srv_;  // last: its threads use the above
};

}  // namespace tw::tracker::testing
