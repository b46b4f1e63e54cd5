#include "gui.h"

#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/quote.h"
#include "buildinfo.h"
#include "foldersecret/secret.h"
#include "http/query.h"
#include "logging.h"
#include "net/addr.h"
#include "net/ip.h"
#include "net/listener.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"
#include "util/json.h"
#include "util/url.h"

namespace tw::tarnwick {

namespace {

// The GUI certificate: RSA of this size, named after the host.
constexpr int kGUIKeyBits = 2048;
constexpr std::string_view kDefaultGUICommonName = "tarnwick";

// The certificate pair exists but cannot be used; left alone, so the GUI
// does not start.
const base::Error errGUICertificate = base::NewError("GUI certificate unusable");

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) {
    return std::string(kDefaultGUICommonName);
  }
  return buf;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The text of the first non-finite number in v, or "".
std::string unsupportedNumber(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return {};
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto s = unsupportedNumber(e); !s.empty()) return s;
    }
  }
  return {};
}

// The address of a TCP listen text, resolved: its error as the reason a
// GUI address is refused.
base::Error resolveTCPAddr(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || port.size() > 5 || std::stoi(port) > 65535) {
    return base::NewError("address " + port + ": invalid port");
  }
  if (!host.empty() && !net::ResolveIP(host)) {
    return base::NewError("lookup " + host + ": no such host");
  }
  return {};
}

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
  if (auto hp = net::SplitHostPort(addr)) host = hp->first;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "localhost.") return true;
  auto ip = net::ParseIP(host);
  // A zone is no part of a plain address text.
  if (!ip || host.find('%') != std::string::npos) return false;
  return ip->IsLoopback();
}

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

void sendJSON(http::ResponseWriter& w, const nlohmann::json& v) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  if (auto bad = unsupportedNumber(v); !bad.empty()) {
    std::string text = "{\"error\":";
    util::AppendJSONString(text, "json: unsupported value: " + bad);
    text.push_back('}');
    http::Error(w, text, 500);
    return;
  }
  std::string body = util::MarshalJSONIndent(v, 2);
  body.push_back('\n');
  (void)w.Write(body);
}

// ---- Filters ----

http::Handler debugMiddleware(base::Clock& clock, http::Handler next) {
  return [&clock, next](http::ResponseWriter& w, http::Request& r) {
    const base::Time start = clock.Now();
    next(w, r);
    if (!httpLogger().IsDebugging()) return;
    double ms = static_cast<double>(clock.Since(start).Nanoseconds()) / 1e6;
    httpLogger().Debugf("http: {} {}: status {}, {} bytes in {:.02f} ms", r.Method(),
                        base::Quote(logSafeURL(r)), w.Status(), w.BytesWritten(), ms);
  };
}

http::Handler localhostMiddleware(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) {
    if (!addressIsLocalhost(r.Host())) {
      http::Error(w, kHostCheckError, 403);
      return;
    }
    next(w, r);
  };
}

http::Handler corsMiddleware(bool allowFrameLoading, http::Handler next) {
  return [allowFrameLoading, next](http::ResponseWriter& w, http::Request& r) {
    if (r.Method() == "OPTIONS") {
      w.Headers().Add("Access-Control-Allow-Origin", "*");
      w.Headers().Set("Access-Control-Allow-Methods", "GET, POST");
      w.Headers().Set("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
      w.Headers().Set("Access-Control-Max-Age", "600");
      w.WriteHeader(204);
      return;
    }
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
    http::Redirect(w, r, u.String(), 307);
  };
}

http::Handler withDetailsMiddleware(const protocol::DeviceID& id, http::Handler next) {
  return [id = id.String(), next](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("X-Tarnwick-Version", Build().Version);
    w.Headers().Set("X-Tarnwick-ID", id);
    next(w, r);
  };
}

http::Handler noCacheMiddleware(base::Clock& clock, http::Handler next) {
  return [&clock, next](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Cache-Control", "max-age=0, no-cache, no-store");
    w.Headers().Set("Expires", http::FormatDate(clock.Now()));
    w.Headers().Set("Pragma", "no-cache");
    next(w, r);
  };
}

http::Handler getPostHandler(http::Handler get, http::Handler post) {
  return [get, post](http::ResponseWriter& w, http::Request& r) {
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
      id5_(d_.id.String().substr(0, 5)),
      csrf_(d_.csrfTokensFile),
      configChanged_(1) {
  if (d_.server.readTimeout == base::Duration{}) d_.server.readTimeout = kGUIReadTimeout;
  eventSubs_[kDefaultEventMask] = d_.defaultSub;
  eventSubs_[kDiskEventMask] = d_.diskSub;
  // The static asset server is made here with the configured theme and
  // d_.assetDir once it exists; until then "/" answers not found.
}

apiService::~apiService() {
  std::vector<std::unique_ptr<http::Server>> retired;
  {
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
  return resolveTCPAddr(to.GUI.Address());
}

bool apiService::CommitConfiguration(const config::Configuration& from,
                                     const config::Configuration& to) {
  if (from.GUI == to.GUI) return true;
  // A changed theme goes to the static asset server here once it exists.
  // One slot: a change already waiting covers this one too, and a commit
  // never waits for the loop.
  (void)configChanged_.TrySend(base::Unit{});
  return true;
}

bool apiService::WaitStarted(const base::Context& ctx) {
  base::Select(startedOnce_.OnRecv(), gaveUp_.OnRecv(), ctx.OnDone());
  return everStarted_.load();
}

std::string apiService::Addr() {
  std::lock_guard lk(mu_);
  return addr_;
}

base::Result<std::unique_ptr<http::Listener>> apiService::getListener(
    const config::GUIConfiguration& gui) {
  auto cert = tlsutil::LoadX509KeyPair(d_.httpsCertFile, d_.httpsKeyFile);
  if (!cert) {
    // A new pair only when there is none: a pair we cannot read may be the
    // user's own, or the failure passing, and is never overwritten.
    if (fileExists(d_.httpsCertFile) || fileExists(d_.httpsKeyFile)) {
      return base::Fail(base::NewErrorWithCause(
          "loading HTTPS certificate: " + cert.error().Text() + " (the files are left as they are)",
          errGUICertificate));
    }
    mainLogger().Infoln("Loading HTTPS certificate:", cert.error());
    mainLogger().Infoln("Creating new HTTPS certificate");
    cert = tlsutil::NewCertificate(d_.httpsCertFile, d_.httpsKeyFile, hostName(), kGUIKeyBits);
    if (!cert) return base::Fail(cert.error());
  }
  auto tls = tlsutil::NewGUIContext(*cert);
  if (!tls) return base::Fail(tls.error());
  auto l = net::Listen("tcp", gui.Address());
  if (!l) return base::Fail(l.error());
  return http::DowngradingListener(std::move(*l), std::move(*tls));
}

http::Handler apiService::whenDebugging(http::Handler h) {
  return [this, h](http::ResponseWriter& w, http::Request& r) {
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
  std::string meta = util::MarshalJSON(nlohmann::json{{"deviceID", d_.id.String()}});
  w.Headers().Set("Content-Type", "application/javascript");
  (void)w.Write("var metadata = " + meta + ";\n");
}

http::Handler apiService::buildHandler(const config::GUIConfiguration& gui) {
  auto bind = [this](void (apiService::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  auto getRest = std::make_shared<http::ServeMux>();
  auto postRest = std::make_shared<http::ServeMux>();
  auto debug = std::make_shared<http::ServeMux>();

  getRest->Handle("/rest/system/ping", bind(&apiService::restPing));
  getRest->Handle("/rest/svc/report", bind(&apiService::getReport));
  getRest->Handle("/rest/debug/", whenDebugging([debug](http::ResponseWriter& w, http::Request& r) {
                    debug->ServeHTTP(w, r);
                  }));
  postRest->Handle("/rest/system/ping", bind(&apiService::restPing));
  if (d_.extraRoutes) d_.extraRoutes(*getRest, *postRest);

  auto serve = [](std::shared_ptr<http::ServeMux> m) {
    return [m](http::ResponseWriter& w, http::Request& r) { m->ServeHTTP(w, r); };
  };
  auto root = std::make_shared<http::ServeMux>();
  // The request metrics filter goes between the two once it exists.
  root->Handle("/rest/",
               noCacheMiddleware(clock_, getPostHandler(serve(getRest), serve(postRest))));
  root->Handle("/meta.js", bind(&apiService::getJSMetadata));
  // The static asset server answers "/" once it exists.
  root->Handle("/", http::NotFound);

  http::Handler h = serve(root);
  h = csrfMiddleware(id5_, "/rest", gui, csrf_, std::move(h));
  h = withDetailsMiddleware(d_.id, std::move(h));
  if (!gui.User.empty() && !gui.Password.empty()) {
    h = basicAuthAndSessionMiddleware("sessionid-" + id5_, gui,
                                      authDeps{&sessions_, &bus_, &clock_}, std::move(h));
  }
  if (gui.UseTLS()) h = redirectToHTTPSMiddleware(std::move(h));
  h = corsMiddleware(gui.InsecureAllowFrameLoading, std::move(h));
  if (addressIsLocalhost(gui.Address()) && !gui.InsecureSkipHostCheck) {
    h = localhostMiddleware(std::move(h));
  }
  return debugMiddleware(clock_, std::move(h));
}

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
  const config::GUIConfiguration gui = d_.cfg->GUI();

  auto listener = getListener(gui);
  if (!listener) {
    if (base::Is(listener.error(), errGUICertificate)) {
      // The daemon goes on syncing without its GUI.
      mainLogger().Warnln("Starting API/GUI:", listener.error());
      gaveUp_.Close();
      return listener.error();
    }
    if (everStarted_.load()) {
      mainLogger().Warnln("Starting API/GUI:", listener.error());
      return listener.error();
    }
    mainLogger().Fatalln("Starting API/GUI:", listener.error());
  }

  auto server = std::make_unique<http::Server>(std::move(*listener), buildHandler(gui), d_.server);
  // The run's folder summary service starts here once it exists.
  {
    std::lock_guard lk(mu_);
    addr_ = server->Addr();
  }
  mainLogger().Infoln("GUI and API listening on", server->Addr());
  mainLogger().Infoln("Access the GUI via the following URL:", gui.URL());
  if (!everStarted_.exchange(true)) startedOnce_.Close();

  base::Chan<base::Error> served(1);
  std::thread serving([&] { (void)served.TrySend(server->Serve()); });

  base::Error result;
  base::Error serveErr;
  for (bool waiting = true; waiting;) {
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
        result = serveErr;
        waiting = false;
        break;
    }
  }
  server->Close();
  serving.join();
  {
    std::lock_guard lk(mu_);
    addr_.clear();
    // Connections already accepted are left to finish on their own.
    retired_.push_back(std::move(server));
  }
  return result;
}

}  // namespace tw::tarnwick
