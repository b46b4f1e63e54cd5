/*
 * Serves the GUI and the REST API. Each Serve call is one run: it copies the GUI settings, opens
 * the listener, builds the chain of filters and routes, and waits for a stop, a changed setting or
 * a server failure. It then returns, and the next call starts with the new settings.
 * CommitConfiguration only signals that loop. Servers of past runs are kept until their
 * connections end, because their handlers still use this object; mu_ guards them, the address and
 * the summary service.
 */
#include "gui.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/platform.h"
#include "base/quote.h"
#include "bcrypt.h"
#include "buildinfo.h"
#include "config/storedforms.h"
#include "foldersecret/secret.h"
#include "http/query.h"
#include "logging.h"
#include "metrics.h"
#include "net/addr.h"
#include "net/ip.h"
#include "net/listener.h"
#include "osutil/memstats.h"
#include "osutil/osutil.h"
#include "stop.h"
#include "summaryservice.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"
#include "usage_report.h"
#include "util/json.h"
#include "util/url.h"
#include "versioncmp/compare.h"

namespace tw::tarnwick {

namespace {

// The GUI certificate: RSA of this size, named after the host.
constexpr int kGUIKeyBits = 2048;
constexpr std::string_view kDefaultGUICommonName = "tarnwick";

// The certificate pair exists but cannot be used; left alone, so the GUI
// does not start.
const base::Error errGUICertificate = base::NewError("GUI certificate unusable");

// The GUI certificate's common name: the host name, or a fixed one.
std::string certificateName() {
  std::string name = osutil::Hostname();
  return name.empty() ? std::string(kDefaultGUICommonName) : name;
}

// Asks whether the file exists, not whether it may be read, so a key file with the wrong
// permissions still counts as there and is not replaced by getListener.
bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The text of the first non-finite number in v, or "".
template <typename Json>
std::string unsupportedNumber(const Json& v) {
  // JSON has no form for NaN or infinity, and the library would write null in their place without
  // an error. sendJSONOf therefore asks here first and answers with an error instead.
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return {};
  }
  if (v.is_structured()) {
    // Goes down into arrays and objects alike; for an object the loop yields the values, so the
    // keys are not looked at.
    for (const auto& e : v) {
      if (auto s = unsupportedNumber(e); !s.empty()) return s;
    }
  }
  return {};
}

// Threads the process runs now, from the kernel's status file; 0 when it
// cannot be read.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Threads:")) continue;
    try {
      // "Threads:" is 8 characters long; stoi skips the blank space that follows it.
      return std::stoi(line.substr(8));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// The address of a TCP listen text, resolved: its error as the reason a
// GUI address is refused.
base::Error resolveTCPAddr(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  // Digits only, so a sign, a blank or a service name is refused, and so is an empty port.
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  // The length is tested before the conversion, as stoi throws on a number too long for an int.
  // 65535 passes, 65536 does not, and a text of six digits is never converted.
  if (!numeric || port.size() > 5 || std::stoi(port) > 65535) {
    return base::NewError("address " + port + ": invalid port");
  }
  if (!host.empty() && !net::ResolveIP(host)) {
    return base::NewError("lookup " + host + ": no such host");
  }
  return {};
}

// Holds only a reference, so the connection service has to outlive the view made from it.
class connectionsAdapter final : public connectionsIntf {
 public:
  explicit connectionsAdapter(const connections::Service& s) : s_(s) {}
  std::string NATType() const override { return s_.NATType(); }
  std::map<std::string, connections::ListenerStatus> Status() const override { return s_.Status(); }

 private:
  const connections::Service& s_;
};

}  // namespace

std::unique_ptr<connectionsIntf> connectionsView(const connections::Service& s) {
  return std::make_unique<connectionsAdapter>(s);
}

// ---- Small pieces ----

bool addressIsLocalhost(std::string_view addr) {
  std::string host(addr);
  // A text without a port does not split and is then taken whole as the host. "LOCALHOST:80"
  // becomes "localhost", and "[::1]:80" becomes "::1"; both are local.
  if (auto hp = net::SplitHostPort(addr)) host = hp->first;
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "localhost.") return true;
  auto ip = net::ParseIP(host);
  // A zone is no part of a plain address text.
  if (!ip || host.find('%') != std::string::npos) return false;
  return ip->IsLoopback();
}

// Goes over the query twice. The first pass only looks for a value that parses as a folder secret;
// without one the URL is logged exactly as it came. Otherwise the query is built anew in the same
// order, with each secret replaced by its hash, so log lines about one folder can still be
// matched.
std::string logSafeURL(const http::Request& r) {
  const auto& pairs = r.QueryPairs();
  bool secret = false;
  for (const auto& [k, v] : pairs) secret |= static_cast<bool>(foldersecret::FromString(v));
  if (!secret) return r.URLString();
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += http::QueryEscape(k);
    query.push_back('=');
    auto key = foldersecret::FromString(v);
    query += http::QueryEscape(key ? (*key)->Hash() : v);
  }
  util::URL u;
  u.Path = r.Path();
  u.RawQuery = query;
  return u.String();
}

namespace {

template <typename Json>
void sendJSONOf(http::ResponseWriter& w, const Json& v) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  if (auto bad = unsupportedNumber(v); !bad.empty()) {
    std::string text = "{\"error\":";
    util::AppendJSONString(text, "json: unsupported value: " + bad);
    text.push_back('}');
    http::Error(w, text, 500);
    return;
  }
  // Indenting adds only blanks and line feeds outside strings, so every
  // "<", ">" and "&" is inside a string. A large answer is held once, or
  // twice when it has any of them to escape.
  std::string body = v.dump(2, ' ', false, Json::error_handler_t::replace);
  const auto special = [](char c) { return c == '<' || c == '>' || c == '&'; };
  if (const auto n = std::count_if(body.begin(), body.end(), special); n > 0) {
    std::string escaped;
    // Each escaped character grows from one byte to six, hence five more for each, and one for the
    // final line feed. For "a<b" that is 3 + 5 + 1 = 9 bytes, so the string is not moved while it
    // is filled.
    escaped.reserve(body.size() + static_cast<size_t>(n) * 5 + 1);
    for (char c : body) {
      if (!special(c)) {
        escaped.push_back(c);
        continue;
      }
      escaped += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    }
    body = std::move(escaped);
  }
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace

void sendJSON(http::ResponseWriter& w, const nlohmann::json& v) { sendJSONOf(w, v); }
// For answers whose keys must keep the order they were added in; the plain json type sorts its
// keys.
void sendOrderedJSON(http::ResponseWriter& w, const nlohmann::ordered_json& v) { sendJSONOf(w, v); }

// ---- Filters ----

http::Handler debugMiddleware(base::Clock& clock, http::Handler next) {
  // The clock is held by reference and must outlive the handler; next is copied into it.
  return [&clock, next](http::ResponseWriter& w, http::Request& r) {
    const base::Time start = clock.Now();
    next(w, r);
    // Asked after the request is served, so the setting that counts is the one in force when the
    // answer is done.
    if (!httpLogger().IsDebugging()) return;
    double ms = static_cast<double>(clock.Since(start).Nanoseconds()) / 1e6;
    httpLogger().Debugf("http: {} {}: status {}, {} bytes in {:.02f} ms", r.Method(),
                        base::Quote(logSafeURL(r)), w.Status(), w.BytesWritten(), ms);
  };
}

http::Handler localhostMiddleware(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) {
    // Judged by the Host header, that is, by the name the client used. A browser page that reaches
    // this address under another host name gets a 403.
    if (!addressIsLocalhost(r.Host())) {
      http::Error(w, kHostCheckError, 403);
      return;
    }
    next(w, r);
  };
}

http::Handler corsMiddleware(bool allowFrameLoading, http::Handler next) {
  return [allowFrameLoading, next](http::ResponseWriter& w, http::Request& r) {
    // A browser's preflight request carries no credentials, so it is answered here, outside the
    // sign-in and CSRF filters that buildHandler puts within next. Passed on, it would be refused
    // wherever a password is set.
    if (r.Method() == "OPTIONS") {
      w.Headers().Add("Access-Control-Allow-Origin", "*");
      w.Headers().Set("Access-Control-Allow-Methods", "GET, POST");
      w.Headers().Set("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
      // In seconds: a browser may reuse the preflight answer for ten minutes.
      w.Headers().Set("Access-Control-Max-Age", "600");
      w.WriteHeader(204);
      return;
    }
    // By default only pages of the same origin may show the GUI in a frame; the setting lifts that
    // by leaving the header out.
    if (!allowFrameLoading) w.Headers().Set("X-Frame-Options", "SAMEORIGIN");
    w.Headers().Set("X-XSS-Protection", "1; mode=block");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  };
}

http::Handler redirectToHTTPSMiddleware(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) {
    if (r.TLS()) {
      next(w, r);
      return;
    }
    util::URL u;
    u.Scheme = "https";
    u.Host = r.Host();
    u.Path = r.Path();
    u.RawQuery = r.RawQuery();
    // A 307 makes the client repeat the same method and body, so a redirected POST stays a POST.
    http::Redirect(w, r, u.String(), 307);
  };
}

http::Handler withDetailsMiddleware(const protocol::DeviceID& id, http::Handler next) {
  // The ID is turned into text once, when the chain is built, and not again for each request.
  return [id = id.String(), next](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("X-Tarnwick-Version", Build().Version);
    w.Headers().Set("X-Tarnwick-ID", id);
    next(w, r);
  };
}

http::Handler noCacheMiddleware(base::Clock& clock, http::Handler next) {
  return [&clock, next](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Cache-Control", "max-age=0, no-cache, no-store");
    // The current time as the expiry date makes the answer stale at once for caches that go by
    // Expires rather than Cache-Control.
    w.Headers().Set("Expires", http::FormatDate(clock.Now()));
    w.Headers().Set("Pragma", "no-cache");
    next(w, r);
  };
}

http::Handler metricsMiddleware(metrics::Registry& reg, http::Handler next) {
  return [&reg, next](http::ResponseWriter& w, http::Request& r) {
    metrics::Timer* t = reg.GetOrRegisterTimer(r.Path());
    const base::Time start = reg.Clock().Now();
    next(w, r);
    // Without a timer for the path the request is still served, just not measured. The time covers
    // only next, not the filters around this one.
    if (t) t->Update(reg.Clock().Since(start));
  };
}

http::Handler getPostHandler(http::Handler get, http::Handler post) {
  return [get, post](http::ResponseWriter& w, http::Request& r) {
    // GET and POST are the only methods the REST tree knows; HEAD, PUT and the rest get a 405.
    if (r.Method() == "GET") return get(w, r);
    if (r.Method() == "POST") return post(w, r);
    http::Error(w, kMethodNotAllowed, 405);
  };
}

// ---- The service ----

apiService::apiService(apiServiceDeps deps)
    : d_(std::move(deps)),
      clock_(d_.clock ? *d_.clock : base::RealClock()),
      bus_(d_.bus ? *d_.bus : events::Default()),
      metrics_(d_.metrics ? *d_.metrics : metrics::DefaultRegistry()),
      id5_(d_.id.String().substr(0, 5)),
      startTime_(d_.startTime.value_or(clock_.Now())),
      csrf_(d_.csrfTokensFile),
      configChanged_(1) {
  // A zero timeout counts as not set and is replaced by the GUI's default.
  if (d_.server.readTimeout == base::Duration{}) d_.server.readTimeout = kGUIReadTimeout;
  // hardware_concurrency may return 0 when it cannot tell. The count is a divisor in
  // getSystemStatus, so it must be at least 1.
  if (d_.numCPU <= 0)
    d_.numCPU = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (!d_.exit) {
    // The default way out: restart and shutdown have functions of their own, and any other code is
    // put in the stop queue. A caller that sets exit replaces all three.
    d_.exit = [](int code) {
      if (code == kExitRestarting) return restart();
      if (code == kExitSuccess) return shutdown();
      (void)stopQueue().Send(code);
    };
  }
  // The start-up buffers belong to the caller: held here without owning.
  for (auto [mask, buf] :
       {std::pair{kDefaultEventMask, d_.defaultSub}, std::pair{kDiskEventMask, d_.diskSub}}) {
    // A shared_ptr made this way from an empty owner has nothing to delete, so dropping the entry
    // leaves the buffer alone. The caller must keep both buffers for as long as the service lives.
    eventSubs_[mask] =
        eventSub{.buf = std::shared_ptr<events::BufferedSubscription>(std::shared_ptr<void>(), buf),
                 .pinned = true};
  }
  if (d_.assets) {
    statics_ = std::make_shared<staticsServer>(d_.cfg->GUI().Theme, d_.assetDir,
                                               std::move(*d_.assets), d_.assetsGenerated);
    // An optional that was moved from still counts as set; the reset makes it empty and frees what
    // is left.
    d_.assets.reset();
  } else {
    statics_ = newStaticsServer(d_.cfg->GUI().Theme, d_.assetDir);
  }
}

apiService::~apiService() {
  std::vector<std::unique_ptr<http::Server>> retired;
  {
    // Taken out under the lock but destroyed after it, so waiting for open connections does not
    // hold up anyone who needs mu_. The wait itself must come before the members go, as the
    // handlers of those connections point to this object.
    std::lock_guard lk(mu_);
    retired.swap(retired_);
  }
  retired.clear();  // closes their connections and waits for them
}

std::shared_ptr<apiService> newAPIService(apiServiceDeps deps) {
  return std::make_shared<apiService>(std::move(deps));
}

std::string apiService::String() const {
  return fmt::format("api.service@{}", static_cast<const void*>(this));
}

void apiService::Stop() { stop_.Close(); }

base::Error apiService::VerifyConfiguration(const config::Configuration&,
                                            const config::Configuration& to) {
  // Checks nothing but the new GUI address: that the port is a number up to 65535 and that the
  // host, if there is one, resolves.
  return resolveTCPAddr(to.GUI.Address());
}

bool apiService::CommitConfiguration(const config::Configuration& from,
                                     const config::Configuration& to) {
  // A commit that leaves the GUI section alone must not interrupt the running server.
  if (from.GUI == to.GUI) return true;
  // Applied straight to the shared statics server, which outlives single runs. The signal below is
  // still sent, as a new theme is a changed GUI section like any other.
  if (from.GUI.Theme != to.GUI.Theme) statics_->setTheme(to.GUI.Theme);
  // One slot: a change already waiting covers this one too, and a commit
  // never waits for the loop.
  (void)configChanged_.TrySend(base::Unit{});
  return true;
}

bool apiService::WaitStarted(const base::Context& ctx) {
  // The return value comes from the flag, not from which of the three fired. Serve sets the flag
  // before it closes startedOnce_, so a start seen here always reads as true.
  base::Select(startedOnce_.OnRecv(), gaveUp_.OnRecv(), ctx.OnDone());
  return everStarted_.load();
}

std::string apiService::Addr() {
  // Empty until the first run listens and again between runs.
  std::lock_guard lk(mu_);
  return addr_;
}

base::Result<std::unique_ptr<http::Listener>> apiService::getListener(
    const config::GUIConfiguration& gui) {
  // Loaded anew for each run, so replaced certificate files are picked up by the next one.
  auto cert = tlsutil::LoadX509KeyPair(d_.httpsCertFile, d_.httpsKeyFile);
  if (!cert) {
    // A new pair only when there is none: a pair we cannot read may be the
    // user's own, or the failure passing, and is never overwritten.
    if (fileExists(d_.httpsCertFile) || fileExists(d_.httpsKeyFile)) {
      // The fixed cause lets Serve tell this failure, which a retry will not cure, from a passing
      // one such as an address in use.
      return base::Fail(base::NewErrorWithCause(
          "loading HTTPS certificate: " + cert.error().Text() + " (the files are left as they are)",
          errGUICertificate));
    }
    mainLogger().Infoln("Loading HTTPS certificate:", cert.error());
    mainLogger().Infoln("Creating new HTTPS certificate");
    cert =
        tlsutil::NewCertificate(d_.httpsCertFile, d_.httpsKeyFile, certificateName(), kGUIKeyBits);
    if (!cert) return base::Fail(cert.error());
  }
  // Made whatever gui.UseTLS() says; that setting only decides, in buildHandler, whether plain
  // requests are redirected.
  auto tls = tlsutil::NewGUIContext(*cert);
  if (!tls) return base::Fail(tls.error());
  auto l = net::Listen("tcp", gui.Address());
  if (!l) return base::Fail(l.error());
  return http::DowngradingListener(std::move(*l), std::move(*tls));
}

http::Handler apiService::whenDebugging(http::Handler h) {
  return [this, h](http::ResponseWriter& w, http::Request& r) {
    // Read from the live configuration on each request, not from the copy the handler chain was
    // built with.
    if (!d_.cfg->GUI().Debugging) {
      http::Error(w, kDebuggingDisabled, 400);
      return;
    }
    h(w, r);
  };
}

void apiService::restPing(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, nlohmann::json{{"ping", "pong"}});
}

void apiService::getJSMetadata(http::ResponseWriter& w, http::Request&) {
  // The page loads this as a script, so the JSON object is wrapped in an assignment to a global
  // variable.
  std::string meta = util::MarshalJSON(nlohmann::json{{"deviceID", d_.id.String()}});
  w.Headers().Set("Content-Type", "application/javascript");
  (void)w.Write("var metadata = " + meta + ";\n");
}

// ---- System endpoints ----

void flushResponse(std::string_view text, http::ResponseWriter& w) {
  // Pushes the whole answer out at once. Its callers end or restart the process right after, and
  // text still sitting in a buffer would not reach the client.
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
  (void)w.Flush();
}

base::Result<std::string> passwordToStore(const std::string& posted, const std::string& current) {
  // The GUI posts the whole configuration back, so an unchanged password arrives as the stored
  // text and must not be hashed a second time. An empty one stays empty, which leaves sign-in off,
  // and a ready bcrypt hash is kept. Any other text is a new password and is hashed.
  if (posted == current || posted.empty() || isBcryptHash(posted)) return posted;
  return bcryptHash(posted);
}

void apiService::exitLater(int code) {
  // Runs on its own thread so that the handler can return and its answer finish while the process
  // goes down. The function is copied into the thread, which therefore does not need this object.
  std::thread([exit = d_.exit, code] { exit(code); }).detach();
}

const BuildMetadata& apiService::build() const { return d_.build ? *d_.build : Build(); }

void apiService::getSystemVersion(http::ResponseWriter& w, http::Request&) {
  const auto& b = build();
  sendJSON(w, nlohmann::json{{"os", base::kOS},
                             {"arch", base::Arch()},
                             {"version", b.Version},
                             {"codename", ProgramBuildSettings().codename},
                             {"longVersion", b.LongVersion}});
}

void apiService::getSystemStatus(http::ResponseWriter& w, http::Request&) {
  nlohmann::json res = nlohmann::json::object();
  res["myID"] = d_.id.String();
  // The key is a fixed name that readers of the API know; the value is the number of threads.
  res["goroutines"] = threadCount();
  const auto mem = osutil::ReadMemoryFigures();
  res["alloc"] = mem.inUseBytes;
  // The two figures are separate measures, so the larger is taken to keep "sys" from ever being
  // below "alloc".
  res["sys"] = std::max(mem.obtainedBytes, mem.inUseBytes);
  const char* home = std::getenv("HOME");
  res["tilde"] = home ? home : "";
  const auto opts = d_.cfg->Options();
  if (opts.LocalAnnEnabled || opts.GlobalAnnEnabled) {
    res["discoveryEnabled"] = true;
    nlohmann::json errors = nlohmann::json::object();
    size_t methods = 0;
    if (d_.discoverer) {
      for (const auto& [name, err] : d_.discoverer->ChildErrors()) {
        // Counts each discovery method, failed or not, while only those with an error are listed.
        // Three methods with one failure give a count of 3 and one entry.
        methods++;
        if (err) errors[name] = err.Text();
      }
    }
    res["discoveryMethods"] = methods;
    res["discoveryErrors"] = std::move(errors);
  }
  nlohmann::json listeners = nlohmann::json::object();
  for (const auto& [addr, st] : d_.connections->Status()) {
    auto& entry = listeners[addr] =
        nlohmann::json{{"lanAddresses", st.lanAddresses}, {"wanAddresses", st.wanAddresses}};
    if (st.error) entry["error"] = *st.error;
  }
  res["connectionServiceStatus"] = std::move(listeners);
  // Rate gives CPU milliseconds per second, where 1000 is one CPU fully busy. Dividing by 10 makes
  // that a percentage of one CPU, and by numCPU a share of the machine: 2000 on 4 CPUs is 50.
  res["cpuPercent"] = d_.cpu->Rate() / 10 / d_.numCPU;
  res["pathSeparator"] = "/";
  res["urVersionMax"] = kUsageReportVersion;
  res["uptime"] = clock_.Since(startTime_).WholeSeconds();
  res["startTime"] = startTime_.RFC3339Nano();
  sendJSON(w, res);
}

void apiService::getSystemConfig(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // The configuration has a JSON writer of its own that yields text, so the escaping and the final
  // line feed that sendJSONOf would add are done here.
  std::string body = util::EscapeHTMLInJSON(config::MarshalJSONIndent(d_.cfg->RawCopy(), 2));
  body.push_back('\n');
  (void)w.Write(body);
}

void apiService::postSystemConfig(http::ResponseWriter& w, http::Request& r) {
  // Held from reading the body to saving, so two posts cannot mix: the password compare, the
  // replacement and the save of one are done before the next begins.
  std::lock_guard lk(systemConfigMut_);
  auto body = http::ReadBodyOrAnswer(w, r);
  // The helper has already answered the client when there is no body, so nothing more may be
  // written.
  if (!body) return;
  auto to = config::DecodeJSONText(*body, d_.id);
  if (!to) {
    mainLogger().Warnln("Decoding posted config:", to.error());
    http::Error(w, to.error().Text(), 400);
    return;
  }
  // Must run before Replace, while the configuration still has the old password to compare with.
  auto pw = passwordToStore(to->GUI.Password, d_.cfg->GUI().Password);
  if (!pw) {
    mainLogger().Warnln("bcrypting password:", pw.error());
    http::Error(w, pw.error().Text(), 500);
    return;
  }
  to->GUI.Password = std::move(*pw);
  // The committers apply the change on their own; the GUI follows it
  // through the events and the in-sync flag.
  if (auto res = d_.cfg->Replace(std::move(*to)); res.err) {
    mainLogger().Warnln("Replacing config:", res.err);
    http::Error(w, res.err.Text(), 500);
    return;
  }
  // Replace has already put the new configuration into effect, so a failure here is one of writing
  // the file, not of the change.
  if (auto err = d_.cfg->Save()) {
    mainLogger().Warnln("Saving config:", err);
    http::Error(w, err.Text(), 500);
    return;
  }
}

void apiService::getSystemConfigInsync(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, nlohmann::json{{"configInSync", !d_.cfg->RequiresRestart()}});
}

void apiService::postSystemRestart(http::ResponseWriter& w, http::Request&) {
  // The answer goes out before the exit is set off; the other way round, the client could lose its
  // connection without one.
  flushResponse(R"({"ok": "restarting"})", w);
  exitLater(kExitRestarting);
}

void apiService::postSystemReset(http::ResponseWriter& w, http::Request& r) {
  const std::string folder = r.Query("folder");
  const auto folders = d_.cfg->Folders();
  // An unknown folder is refused before anything is reset or a restart begins. An empty ID is not
  // an error but means all folders.
  if (!folder.empty() && !folders->contains(folder)) {
    http::Error(w, "Invalid folder ID", 500);
    return;
  }
  if (!folder.empty()) {
    d_.model->ResetFolder(folder);
    // A JSON string, so an ID with a quote or a backslash still parses.
    std::string text = R"({"ok": )";
    util::AppendJSONString(text, "resetting folder " + folder);
    text.push_back('}');
    flushResponse(text, w);
  } else {
    for (const auto& [id, _] : *folders) d_.model->ResetFolder(id);
    flushResponse(R"({"ok": "resetting database"})", w);
  }
  // Both branches end here: a reset is always followed by a restart.
  exitLater(kExitRestarting);
}

void apiService::postSystemShutdown(http::ResponseWriter& w, http::Request&) {
  flushResponse(R"({"ok": "shutting down"})", w);
  exitLater(kExitSuccess);
}

namespace {

nlohmann::json linesJSON(const std::vector<logger::Line>& lines) {
  // No lines gives null, not an empty array, so a client has to accept both forms.
  if (lines.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : lines) {
    out.push_back(nlohmann::json{{"when", l.when.RFC3339Nano()},
                                 {"message", l.message},
                                 {"level", static_cast<int>(l.level)}});
  }
  return out;
}

}  // namespace

void apiService::getSystemError(http::ResponseWriter& w, http::Request&) {
  // The zero time lies before every recorded line, so this returns all the recorder still holds.
  sendJSON(w, nlohmann::json{{"errors", linesJSON(d_.guiErrors->Since(base::Time{}))}});
}

void apiService::postSystemError(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBodyOrAnswer(w, r);
  if (!body) return;
  mainLogger().Warnln(*body);
}

void apiService::postSystemErrorClear(http::ResponseWriter&, http::Request&) {
  d_.guiErrors->Clear();
}

std::vector<logger::Line> apiService::logSince(logger::Recorder& rec, const http::Request& r) {
  base::Time since;
  auto t = base::ParseRFC3339(r.Query("since"));
  if (t) {
    // With "since" missing or malformed this is skipped and the zero time stays, so the caller
    // gets the whole log and not an error.
    since = *t;
  } else {
    mainLogger().Debugln(t.error());
  }
  return rec.Since(since);
}

void apiService::getSystemLog(http::ResponseWriter& w, http::Request& r) {
  sendJSON(w, nlohmann::json{{"messages", linesJSON(logSince(*d_.systemLog, r))}});
}

void apiService::getSystemLogTxt(http::ResponseWriter& w, http::Request& r) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  std::string text;
  for (const auto& l : logSince(*d_.systemLog, r)) {
    text += l.when.RFC3339();
    text += ": ";
    text += l.message;
    text.push_back('\n');
  }
  (void)w.Write(text);
}

void apiService::getSystemConnections(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, d_.model->ConnectionStats());
}

void apiService::getSystemDiscovery(http::ResponseWriter& w, http::Request&) {
  nlohmann::json res = nlohmann::json::object();
  // Without a discoverer the answer is an empty object, the same as for an empty cache.
  if (d_.discoverer) {
    for (const auto& [id, addrs] : d_.discoverer->Cache()) {
      res[id.String()] = nlohmann::json{{"addresses", addrs}};
    }
  }
  sendJSON(w, res);
}

void apiService::getSystemDebug(http::ResponseWriter& w, http::Request&) {
  const auto& l = logger::DefaultLogger();
  auto enabled = l.FacilityDebugging();
  // Sorted so that the answer does not depend on the order in which the logger gives the names.
  std::sort(enabled.begin(), enabled.end());
  sendJSON(w, nlohmann::json{{"facilities", l.Facilities()}, {"enabled", enabled}});
}

void apiService::postSystemDebug(http::ResponseWriter& w, http::Request& r) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  const auto& l = logger::DefaultLogger();
  auto names = [](const std::string& list) {
    std::vector<std::string> out;
    // Splits at commas and drops empty parts: "a,,b" gives "a" and "b", and an empty list gives
    // nothing. The position ends up past the size after the last part, which is what stops the
    // loop.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      if (comma > at) out.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  };
  for (const auto& f : names(r.Query("enable"))) {
    // A facility that is already on is skipped, so the log line marks a real change only.
    if (l.ShouldDebug(f)) continue;
    l.SetDebug(f, true);
    mainLogger().Infoln(fmt::format("Enabled debug data for {}", base::Quote(f)));
  }
  // Runs after the enabling, so a facility named in both lists ends up off.
  for (const auto& f : names(r.Query("disable"))) {
    if (!l.ShouldDebug(f)) continue;
    l.SetDebug(f, false);
    mainLogger().Infoln(fmt::format("Disabled debug data for {}", base::Quote(f)));
  }
}

http::Handler apiService::makeDevicePauseHandler(bool paused) {
  return [this, paused](http::ResponseWriter& w, http::Request& r) {
    std::vector<config::DeviceConfiguration> list;
    const auto devices = d_.cfg->Devices();
    // One named device, or all of them when the parameter is missing or empty. An ID that does not
    // parse is a 500, a valid but unknown one a 404.
    if (const std::string dev = r.Query("device"); !dev.empty()) {
      auto id = protocol::DeviceIDFromString(dev);
      if (!id) {
        http::Error(w, id.error().Text(), 500);
        return;
      }
      auto it = devices->find(*id);
      if (it == devices->end()) {
        http::Error(w, "not found", 404);
        return;
      }
      list.push_back(it->second);
    } else {
      for (const auto& [_, d] : *devices) list.push_back(d);
    }
    // Changes copies; nothing takes effect until SetDevices hands them back, all in one change.
    for (auto& d : list) d.Paused = paused;
    if (auto res = d_.cfg->SetDevices(list); res.err) http::Error(w, res.err.Text(), 500);
  };
}

void apiService::getSystemUpgrade(http::ResponseWriter& w, http::Request&) {
  if (d_.noUpgrade || d_.releases == nullptr) {
    http::Error(w, upgrade::ErrUpgradeUnsupported.Text(), 500);
    return;
  }
  const auto opts = d_.cfg->Options();
  auto rel = d_.releases->Latest(opts.ReleasesURL, build().Version, opts.UpgradeToPreReleases);
  if (!rel) {
    http::Error(w, rel.error().Text(), 500);
    return;
  }
  const auto cmp = versioncmp::CompareVersions(rel->Tag, build().Version);
  // The two flags exclude each other: a new major version sets "majorNewer" and leaves "newer"
  // false, so a client has to look at both.
  sendJSON(w, nlohmann::json{{"running", build().Version},
                             {"latest", rel->Tag},
                             {"newer", cmp == versioncmp::Newer},
                             {"majorNewer", cmp == versioncmp::MajorNewer}});
}

void apiService::postSystemUpgrade(http::ResponseWriter& w, http::Request&) {
  // TWNOUPGRADE pins the program: no upgrade by hand either.
  if (d_.noUpgrade || d_.releases == nullptr || d_.installer == nullptr) {
    http::Error(w, upgrade::ErrUpgradeUnsupported.Text(), 500);
    return;
  }
  const auto opts = d_.cfg->Options();
  auto rel = d_.releases->Latest(opts.ReleasesURL, build().Version, opts.UpgradeToPreReleases);
  if (!rel) {
    mainLogger().Warnln("getting latest release:", rel.error());
    http::Error(w, rel.error().Text(), 500);
    return;
  }
  // Nothing newer to install: the request succeeds with an empty answer, and the program keeps
  // running.
  if (versioncmp::CompareVersions(rel->Tag, build().Version) <= 0) return;
  // Installed before anything is answered, so a failure can still be reported with a 500 and the
  // old program simply runs on.
  if (auto err = d_.installer->To(*rel)) {
    mainLogger().Warnln("upgrading:", err);
    http::Error(w, err.Text(), 500);
    return;
  }
  flushResponse(R"({"ok": "restarting"})", w);
  mainLogger().Infoln("Upgrading");
  // Called on the handler's own thread, unlike restart and shutdown; the default exit only queues
  // a code that is neither of those two.
  d_.exit(kExitUpgrading);
}

http::Handler apiService::buildHandler(const config::GUIConfiguration& gui) {
  // Adapts a member function to a handler. The result holds a bare this, which is why servers must
  // be gone before the service is.
  auto bind = [this](void (apiService::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  // GET and POST routes live apart, so one path can have a different handler for each, and a path
  // listed in only one is not served for the other method.
  auto getRest = std::make_shared<http::ServeMux>();
  auto postRest = std::make_shared<http::ServeMux>();
  auto debug = std::make_shared<http::ServeMux>();

  getRest->Handle("/rest/system/config", bind(&apiService::getSystemConfig));
  getRest->Handle("/rest/system/config/insync", bind(&apiService::getSystemConfigInsync));
  getRest->Handle("/rest/system/connections", bind(&apiService::getSystemConnections));
  getRest->Handle("/rest/system/discovery", bind(&apiService::getSystemDiscovery));
  getRest->Handle("/rest/system/error", bind(&apiService::getSystemError));
  getRest->Handle("/rest/system/ping", bind(&apiService::restPing));
  getRest->Handle("/rest/system/status", bind(&apiService::getSystemStatus));
  getRest->Handle("/rest/system/version", bind(&apiService::getSystemVersion));
  getRest->Handle("/rest/system/debug", bind(&apiService::getSystemDebug));
  getRest->Handle("/rest/system/upgrade", bind(&apiService::getSystemUpgrade));
  getRest->Handle("/rest/system/log", bind(&apiService::getSystemLog));
  getRest->Handle("/rest/system/log.txt", bind(&apiService::getSystemLogTxt));
  getRest->Handle("/rest/svc/report", bind(&apiService::getReport));
  getRest->Handle("/rest/db/status", bind(&apiService::getDBStatus));
  getRest->Handle("/rest/db/completion", bind(&apiService::getDBCompletion));
  getRest->Handle("/rest/db/browse", bind(&apiService::getDBBrowse));
  getRest->Handle("/rest/db/file", bind(&apiService::getDBFile));
  getRest->Handle("/rest/db/need", bind(&apiService::getDBNeed));
  getRest->Handle("/rest/db/remoteneed", bind(&apiService::getDBRemoteNeed));
  getRest->Handle("/rest/db/ignores", bind(&apiService::getDBIgnores));
  getRest->Handle("/rest/events", bind(&apiService::getIndexEvents));
  getRest->Handle("/rest/events/disk", bind(&apiService::getDiskEvents));
  getRest->Handle("/rest/stats/device", bind(&apiService::getDeviceStats));
  getRest->Handle("/rest/stats/folder", bind(&apiService::getFolderStats));
  getRest->Handle("/rest/svc/deviceid", bind(&apiService::getDeviceID));
  getRest->Handle("/rest/svc/lang", bind(&apiService::getLang));
  getRest->Handle("/rest/svc/random/string", bind(&apiService::getRandomString));
  getRest->Handle("/rest/folder/versions", bind(&apiService::getFolderVersions));
  getRest->Handle("/rest/folder/pullerrors", bind(&apiService::getPullErrors));
  getRest->Handle("/rest/system/browse", bind(&apiService::getSystemBrowse));
  getRest->Handle("/rest/system/getdir", bind(&apiService::getSystemGetdir));
  getRest->Handle("/rest/system/storeages", bind(&apiService::getSystemStoreages));
  getRest->Handle("/rest/svc/folder/secret", bind(&apiService::getFolderSecretString));
  getRest->Handle("/rest/svc/folder/secret_validate", bind(&apiService::getFolderSecretValidate));
  getRest->Handle("/rest/svc/folder/openFolder", bind(&apiService::getOpenFolder));
  getRest->Handle("/rest/svc/ip/lookup", bind(&apiService::IPLookup));
  getRest->Handle("/rest/discovery/custom", bind(&apiService::getDiscoveryCustom));
  // Debug routes go into a mux of their own so that the single whenDebugging gate covers them all.
  // One added to getRest under its full path instead could be reached without that gate.
  debug->Handle("/rest/debug/peerCompletion", bind(&apiService::getPeerCompletion));
  debug->Handle("/rest/debug/httpmetrics", bind(&apiService::getSystemHTTPMetrics));
  debug->Handle("/rest/debug/cpuprof", bind(&apiService::getCPUProf));
  debug->Handle("/rest/debug/heapprof", bind(&apiService::getHeapProf));
  // The trailing slash makes this match each path below it; the inner mux then picks the handler
  // by the full path.
  getRest->Handle("/rest/debug/", whenDebugging([debug](http::ResponseWriter& w, http::Request& r) {
                    debug->ServeHTTP(w, r);
                  }));
  postRest->Handle("/rest/system/config", bind(&apiService::postSystemConfig));
  postRest->Handle("/rest/system/error", bind(&apiService::postSystemError));
  postRest->Handle("/rest/system/error/clear", bind(&apiService::postSystemErrorClear));
  postRest->Handle("/rest/system/ping", bind(&apiService::restPing));
  postRest->Handle("/rest/system/reset", bind(&apiService::postSystemReset));
  postRest->Handle("/rest/system/restart", bind(&apiService::postSystemRestart));
  postRest->Handle("/rest/system/shutdown", bind(&apiService::postSystemShutdown));
  postRest->Handle("/rest/system/pause", makeDevicePauseHandler(true));
  postRest->Handle("/rest/system/resume", makeDevicePauseHandler(false));
  postRest->Handle("/rest/system/debug", bind(&apiService::postSystemDebug));
  postRest->Handle("/rest/system/upgrade", bind(&apiService::postSystemUpgrade));
  postRest->Handle("/rest/config/folder", bind(&apiService::postConfigFolder));
  postRest->Handle("/rest/config/folder/delete", bind(&apiService::postConfigDeleteFolder));
  postRest->Handle("/rest/config/options", bind(&apiService::postConfigOptions));
  postRest->Handle("/rest/db/override", bind(&apiService::postDBOverride));
  postRest->Handle("/rest/db/prio", bind(&apiService::postDBPrio));
  postRest->Handle("/rest/db/scan", bind(&apiService::postDBScan));
  postRest->Handle("/rest/db/ignores", bind(&apiService::postDBIgnores));
  postRest->Handle("/rest/folder/versions", bind(&apiService::postFolderVersionsRestore));
  postRest->Handle("/rest/system/adddir", bind(&apiService::postSystemAdddir));
  postRest->Handle("/rest/discovery/custom", bind(&apiService::postDiscoveryCustom));
  // Added after the built-in routes and before the chain is wrapped, so extra routes pass through
  // the same filters.
  if (d_.extraRoutes) d_.extraRoutes(*getRest, *postRest);

  auto serve = [](std::shared_ptr<http::ServeMux> m) {
    return [m](http::ResponseWriter& w, http::Request& r) { m->ServeHTTP(w, r); };
  };
  auto root = std::make_shared<http::ServeMux>();
  root->Handle(
      "/rest/",
      noCacheMiddleware(
          clock_, metricsMiddleware(metrics_, getPostHandler(serve(getRest), serve(postRest)))));
  root->Handle("/qr/", bind(&apiService::getQR));
  root->Handle("/meta.js", bind(&apiService::getJSMetadata));
  // Holds its own reference to the statics server, so the handler does not depend on the member
  // staying as it is.
  root->Handle("/", [statics = statics_](http::ResponseWriter& w, http::Request& r) {
    statics->ServeHTTP(w, r);
  });

  // Each step wraps the one before, so the last filter added sees a request first. A request
  // passes debug, host check, CORS, HTTPS redirect, sign-in, details and CSRF, in that order,
  // before it reaches the routes.
  http::Handler h = serve(root);
  h = csrfMiddleware(id5_, "/rest", gui, csrf_, std::move(h));
  h = withDetailsMiddleware(d_.id, std::move(h));
  // Sign-in is asked for only when both a user and a password are set; with either one empty the
  // filter is left out.
  if (!gui.User.empty() && !gui.Password.empty()) {
    h = basicAuthAndSessionMiddleware("sessionid-" + id5_, gui,
                                      authDeps{&sessions_, &bus_, &clock_}, std::move(h));
  }
  // Placed outside the sign-in, so a plain request is sent on to HTTPS before any password is
  // asked for.
  if (gui.UseTLS()) h = redirectToHTTPSMiddleware(std::move(h));
  h = corsMiddleware(gui.InsecureAllowFrameLoading, std::move(h));
  // Only for a loopback address: a GUI that listens on others is rightly reached under other host
  // names, which this check would refuse.
  if (addressIsLocalhost(gui.Address()) && !gui.InsecureSkipHostCheck) {
    h = localhostMiddleware(std::move(h));
  }
  return debugMiddleware(clock_, std::move(h));
}

// Moves idle servers to a local list under the lock; they are destroyed when the function returns,
// after the lock is released. A server with connections stays for a later run or for the
// destructor.
void apiService::reapRetired() {
  std::vector<std::unique_ptr<http::Server>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->ActiveConnections() == 0) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

base::Error apiService::Serve(const base::Context& ctx) {
  reapRetired();
  // A change committed before this run read the settings is in them.
  (void)configChanged_.TryRecv();
  // One copy for the whole run: the listener, the filters and the compare further down must all
  // see the same settings. It is read after the old signal is cleared, so a change made in between
  // leaves a new signal and is not missed.
  const config::GUIConfiguration gui = d_.cfg->GUI();

  auto listener = getListener(gui);
  if (!listener) {
    if (base::Is(listener.error(), errGUICertificate)) {
      // The daemon goes on syncing without its GUI.
      mainLogger().Warnln("Starting API/GUI:", listener.error());
      gaveUp_.Close();
      return listener.error();
    }
    // Once the GUI has worked, a failure such as a newly chosen address being in use is returned
    // and not fatal, and a later run can try again.
    if (everStarted_.load()) {
      mainLogger().Warnln("Starting API/GUI:", listener.error());
      return listener.error();
    }
    // The first start has failed. This call must not come back, since the code below uses the
    // listener.
    mainLogger().Fatalln("Starting API/GUI:", listener.error());
  }

  auto server = std::make_unique<http::Server>(std::move(*listener), buildHandler(gui), d_.server);
  // Its passes run on the wall clock: the service's clock seam serves the
  // handlers' own waits, which tests count.
  auto fss =
      std::make_shared<folderSummaryService>(*d_.cfg, *d_.model, d_.id, bus_, base::RealClock());
  fss->ServeBackground();
  mainLogger().Infoln("GUI and API listening on", server->Addr());
  mainLogger().Infoln("Access the GUI via the following URL:", gui.URL());
  {
    // Published together under the lock, once the server has its address, so Addr does not show
    // one that is not yet bound.
    std::lock_guard lk(mu_);
    addr_ = server->Addr();
    fss_ = fss;
  }
  // The exchange returns the old value, so the channel is closed by the first successful run only,
  // however often Serve is called.
  if (!everStarted_.exchange(true)) startedOnce_.Close();

  // Room for one value lets the serving thread leave its result and end even when this loop has
  // stopped listening for it.
  base::Chan<base::Error> served(1);
  // Captures locals by reference, so every way out from here on has to pass the join below.
  std::thread serving([&] { (void)served.TrySend(server->Serve()); });

  base::Error result;
  base::Error serveErr;
  // A break inside the switch leaves only the switch, so ending the loop takes this flag.
  for (bool waiting = true; waiting;) {
    // The case numbers follow the order of the arguments: 0 is the context, 1 the stop, 2 a
    // changed configuration, and the default the server ending by itself.
    switch (base::Select(ctx.OnDone(), stop_.OnRecv(), configChanged_.OnRecv(),
                         served.OnRecv(&serveErr))) {
      case 0:
      case 1:
        mainLogger().Debugln("shutting down (stop)");
        waiting = false;
        break;
      case 2:
        // A change this run already read before its signal came (the
        // wrapper stores a change before it tells the committers) needs no
        // new run.
        if (d_.cfg->GUI() == gui) break;
        mainLogger().Debugln("restarting (config changed)");
        waiting = false;
        break;
      default:
        mainLogger().Warnln("GUI/API:", serveErr, "(restarting)");
        // The only path that gives Serve an error to return; a stop and a changed setting both end
        // with an empty one.
        result = serveErr;
        waiting = false;
        break;
    }
  }
  fss->Stop();
  // Has to come before the join, which waits for the server's Serve call on the other thread to
  // return.
  server->Close();
  // A kept-alive connection would go on with the old settings (no TLS, an
  // old key or password): each ends once its current answer is out.
  server->EndKeepAlive();
  serving.join();
  {
    std::lock_guard lk(mu_);
    // From here on Addr reports nothing until the next run listens.
    addr_.clear();
    fss_.reset();
    // Connections already accepted finish their answers on their own.
    retired_.push_back(std::move(server));
  }
  return result;
}

}  // namespace tw::tarnwick
