/*
 * Adapts the HTTP client to the Fetcher interface and keeps one fetcher, one version string and
 * one installer for the process. Statuses are passed on unjudged; only a failed exchange becomes
 * an error. The version must be set before the installer is first asked for.
 */
#include "upgrade/releaseclient.h"

#include <mutex>

#include "httpclient/client.h"

namespace tw::upgrade {

namespace {

class httpFetcher final : public Fetcher {
 public:
  base::Result<Response> Get(const std::string& url, const std::vector<Header>& headers,
                             size_t maxBodyBytes) override {
    httpclient::Request req;
    req.url = url;
    for (const auto& h : headers) req.headers.emplace_back(h.name, h.value);
    req.maxBodyBytes = static_cast<int64_t>(maxBodyBytes);
    auto resp = client_.Do(req);
    if (!resp) return base::Fail(resp.error());
    return Response{resp->statusCode, resp->status, std::move(resp->body)};
  }

 private:
  const httpclient::Client client_{httpclient::Options{
      .connectTimeout = kReleaseConnectTimeout,
      .timeout = kReleaseRequestTimeout,
  }};
};

std::mutex versionMu;
std::string& runningVersion() {
  // Never freed, so it stays usable while static objects are destroyed at exit. Access needs
  // versionMu.
  static std::string* v = new std::string("unknown-dev");
  return *v;
}

}  // namespace

Fetcher& ReleaseFetcher() {
  static httpFetcher* f = new httpFetcher;
  return *f;
}

void SetRunningVersion(std::string version) {
  std::lock_guard g(versionMu);
  runningVersion() = std::move(version);
}

base::Result<Release> LatestRelease(const std::string& url, std::string_view version,
                                    bool upgradeToPre) {
  return LatestRelease(ReleaseFetcher(), url, version, upgradeToPre);
}

Installer& DefaultInstaller() {
  // Runs once, at the first call, with the lock keeping SetRunningVersion from replacing the
  // string meanwhile.
  static Installer* inst = [] {
    std::lock_guard g(versionMu);
    return new Installer(ReleaseFetcher(), Installer::Options{.runningVersion = runningVersion()});
  }();
  return *inst;
}

}  // namespace tw::upgrade
