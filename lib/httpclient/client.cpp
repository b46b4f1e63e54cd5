/*
 * Sends HTTP requests with libcurl, one fresh curl handle for each hop. Client::Do() calls
 * perform() in a loop and follows redirects itself; perform() picks the proxy, sets the options
 * and blocks in curl_easy_perform(). While that runs, the callbacks share one transfer struct on
 * perform()'s stack: they gather headers, body and certificates, and leave there the reason when
 * they stop the transfer. perform() reads those reasons before curl's own code, which is less
 * exact. The default trust file, guarded by a mutex, is the one setting that can change between
 * requests.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "dialer/public.h"
#include "httpclient/proxy.h"
#include "net/addr.h"
#include "net/ip.h"
#include "util/url.h"

namespace tw::httpclient {

// These two are attached as causes to errors that also name the method and URL, so compare with
// base::Is rather than by text.
const base::Error ErrTimeout = base::NewError("timeout");
const base::Error ErrBodyTooLarge = base::NewError("response body too large");

namespace {

// Redirects followed before the last answer is returned as it is.
constexpr int kMaxRedirects = 10;

std::mutex trustMu;
std::string defaultTrustFile;  // guarded by trustMu

std::string realEnv(std::string_view name) {
  // The copy supplies the terminating null that a string_view need not have. An unset variable and
  // an empty one give the same result.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void globalInit() {
  // Clients may be constructed on several threads at once; the flag makes curl's global set-up
  // happen once, and later callers wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter as well: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "Get", "Post": how errors name the method.
std::string methodWord(std::string_view m) {
  std::string w;
  for (char c : m) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

long msOf(base::Duration d) {
  // To curl, 0 means no limit of ours: its built-in connect time-out, or none for the whole
  // transfer. A positive duration under a millisecond is therefore raised to 1: 500 microseconds
  // would otherwise truncate to 0 and lift the limit.
  return d.Nanoseconds() <= 0 ? 0 : std::max<long>(1, d.Milliseconds());
}

// Everything one transfer's callbacks share.
struct transfer {
  // Borrowed from perform()'s caller, like req; both must stay alive until the transfer ends.
  const Options* opts = nullptr;
  const Request* req = nullptr;
  int64_t maxBody = 0;
  base::Duration connectTimeout;
  std::string dialTarget;  // host:port the dialer connects to; empty: curl connects

  Response resp;
  int64_t received = 0;
  // Set by the callbacks before they abort, because curl reports a refused block the same way
  // whatever the reason.
  bool tooLarge = false;
  base::Error sinkErr;
  base::Error dialErr;
  base::Error checkErr;
  // OpenSSL can call back more than once at the same depth; this keeps peerCheck to a single call.
  bool checked = false;
};

int sslIndex() {
  // The index is a slot number valid in any SSL_CTX of the process, so it is reserved once; each
  // context stores its own transfer pointer there.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Runs at every certificate of the server's chain, the server's own last.
// Chain errors count only for a verifying client; the server's chain is
// kept and checked at its own certificate.
int verifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = static_cast<transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslIndex()));
  if (t == nullptr) return ok;
  // Depth 0 is the server's own certificate. A verifying client stops at the first error higher up
  // the chain and then does not get here.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && !t->checked) {
    t->checked = true;
    std::vector<net::Certificate> chain;
    auto add = [&chain](X509* c) {
      // With a null target i2d_X509 only measures. The second call writes and moves the pointer
      // past the end, so it is given a copy of the pointer.
      int n = i2d_X509(c, nullptr);
      if (n <= 0) return;
      net::Certificate der(static_cast<size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(c, &p);
      // The certificates the server sent usually include its own again. As that one is added
      // first, skipping repeats keeps it at the front: own, then own and an intermediate, gives
      // two entries.
      if (std::find(chain.begin(), chain.end(), der) == chain.end())
        chain.push_back(std::move(der));
    };
    add(X509_STORE_CTX_get0_cert(store));
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(sent); i++) add(sk_X509_value(sent, i));
    }
    t->resp.peerCertificates = chain;
    if (t->opts->peerCheck) t->checkErr = t->opts->peerCheck(chain);
  }
  // A failed peer check ends the handshake even for an insecure client, so it is tested before the
  // insecure override.
  if (t->checkErr) return 0;
  return t->opts->insecure ? 1 : ok;
}

CURLcode sslCtxCallback(CURL*, void* sslctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* t = static_cast<transfer*>(userp);
  SSL_CTX_set_ex_data(ctx, sslIndex(), t);
  // Always asked for, so the chain is seen (and checked) when nothing is
  // verified too.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  const auto& cert = t->opts->clientCertificate;
  // With nothing to present, the context is already complete.
  if (cert.Empty()) return CURLE_OK;
  for (size_t i = 0; i < cert.Chain().size(); i++) {
    const unsigned char* p = cert.Chain()[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.Chain()[i].size()));
    if (x == nullptr) return CURLE_SSL_CERTPROBLEM;
    // Entry 0 is the client's own certificate, the rest are its issuers. Both calls take a
    // reference of their own, so x is freed whether or not they succeed.
    int rc = i == 0 ? SSL_CTX_use_certificate(ctx, x) : SSL_CTX_add1_chain_cert(ctx, x);
    X509_free(x);
    if (rc != 1) return CURLE_SSL_CERTPROBLEM;
  }
  // Set after the certificate, so that OpenSSL can reject a key that does not belong to it.
  if (SSL_CTX_use_PrivateKey(ctx, cert.PrivateKey()) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

size_t writeCallback(char* data, size_t, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  // The block is refused whole, before anything is stored. With a limit of 10 and 8 received, 2
  // more bytes pass and 3 do not. Returning fewer bytes than were offered makes curl abort.
  if (t->received + static_cast<int64_t>(n) > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->received += static_cast<int64_t>(n);
  if (t->req->bodySink) {
    t->sinkErr = t->req->bodySink(std::span<const char>(data, n));
    return t->sinkErr ? 0 : n;
  }
  t->resp.body.append(data, n);
  return n;
}

size_t headerCallback(char* data, size_t, size_t n, void* userp) {
  auto* t = static_cast<transfer*>(userp);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a proxy's CONNECT or a 100 Continue) starts over.
    t->resp.headers.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found".
    size_t sp = line.find(' ');
    t->resp.status =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    return n;
  }
  size_t colon = line.find(':');
  // Also passes over the blank line that ends the head.
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  };
  // Repeated headers are kept in order of arrival, which is why Header() can return the first.
  t->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

int progressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(userp);
  // A nonzero result aborts the transfer. curl also calls this while no data moves, about once a
  // second, so a cancelled request may take that long to end.
  return t->req->ctx.Done() ? 1 : 0;
}

// The dialer connects; curl gets the connected socket.
curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<transfer*>(userp);
  // This blocks inside curl's callback, so neither curl's timers nor the context check run until
  // the dialer returns; connectTimeout is what bounds it.
  auto conn = dialer::DialTimeout("tcp", t->dialTarget, t->connectTimeout);
  if (!conn) {
    t->dialErr = conn.error();
    return CURL_SOCKET_BAD;
  }
  auto fd = dialer::ReleaseSocket(std::move(*conn));
  // On success the descriptor belongs to curl, which closes it with the connection.
  if (!fd) {
    t->dialErr = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// Without this answer curl would call connect() on a socket that is already connected.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

struct curlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// Done here so that curl is set up before any request can make a handle.
Client::Client(Options opts) : opts_(std::move(opts)) { globalInit(); }
Client::~Client() = default;

namespace {

// One request to one URL, no redirects followed.
base::Result<Response> perform(const Options& opts, const Request& req, const Env& env) {
  const std::string what = methodWord(req.method) + " \"" + req.url + "\"";
  auto u = util::ParseURL(req.url);
  if (!u) return base::Fail(base::Wrap(u.error(), what));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return base::Fail(base::NewError(what + ": unsupported protocol scheme \"" + u->Scheme + "\""));
  }
  std::string host = u->Host;
  std::string port = u->Scheme == "https" ? "443" : "80";
  // Brackets of an IPv6 host are stripped either way: "[::1]:8080" gives "::1" and "8080", while
  // "[::1]" keeps the scheme's default port.
  if (auto hp = net::SplitHostPort(u->Host)) {
    host = hp->first;
    if (!hp->second.empty()) port = hp->second;
  } else if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return base::Fail(base::NewError(what + ": no host in request URL"));
  auto proxy = proxyFor(env, u->Scheme, host, port);
  if (!proxy) return base::Fail(base::Wrap(proxy.error(), what));

  // Declared before the curl handle and so destroyed after it; curl holds pointers to it
  // throughout.
  transfer t;
  t.opts = &opts;
  t.req = &req;
  t.maxBody = req.maxBodyBytes.value_or(opts.maxBodyBytes);
  t.connectTimeout = req.connectTimeout.value_or(opts.connectTimeout);
  const base::Duration timeout = req.timeout.value_or(opts.timeout);

  std::unique_ptr<CURL, curlFree> h(curl_easy_init());
  if (!h) return base::Fail(base::NewError(what + ": cannot make a transfer"));
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would not work with requests on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, msOf(t.connectTimeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, msOf(timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // The proxy is chosen here; curl reads no variable of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  // An empty string differs from an option left unset: it stops curl from falling back on the
  // environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");

  std::unique_ptr<curl_slist, curlFree> resolve;
  if (dialer::UsingProxy()) {
    std::string connectHost = host, connectPort = port;
    if (!proxy->empty()) {
      auto pu = util::ParseURL(*proxy);
      if (pu) {
        // curl's own default proxy ports.
        connectPort = pu->Scheme == "https" ? "443" : "1080";
        connectHost = pu->Host;
        if (auto hp = net::SplitHostPort(pu->Host)) {
          connectHost = hp->first;
          if (!hp->second.empty()) connectPort = hp->second;
        }
      }
    }
    t.dialTarget = net::JoinHostPort(connectHost, connectPort);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    // The name may be known to the proxy alone: curl must not look it up,
    // as the dialer ignores the address curl would connect to.
    if (!net::ParseIP(connectHost)) {
      // The loopback address is a placeholder that satisfies curl's lookup; openSocket() connects
      // to dialTarget instead.
      resolve.reset(
          curl_slist_append(nullptr, (connectHost + ":" + connectPort + ":127.0.0.1").c_str()));
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
  }

  if (u->Scheme == "https") {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.insecure ? 0L : 1L);
    // 2 demands that the certificate match the host name; 0 skips that check.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.insecure ? 0L : 2L);
    std::string trust = opts.trustFile;
    if (trust.empty()) {
      // Copied under the lock, so SetDefaultTrustFile() may run while requests are in progress. If
      // this is empty too, curl keeps its built-in roots.
      std::lock_guard lk(trustMu);
      trust = defaultTrustFile;
    }
    if (!trust.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslCtxCallback);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  }

  std::unique_ptr<curl_slist, curlFree> headers;
  for (const auto& [k, v] : req.headers) {
    // Appending returns the head of the same list, so ownership is released first; otherwise
    // reset() would free the list just extended.
    headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  }
  // No waiting for "100 Continue" before sending a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl that no body follows; merely renaming the method would leave it waiting for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // This changes just the method's name; a body is attached below.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      // The explicit size lets a body contain null bytes, and an empty POST or PUT still declares
      // a length of 0. curl does not copy the data, so req.body must stay unchanged until the
      // transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // Returned without the method and URL, so the caller gets exactly the error its peerCheck made.
  if (t.checkErr) return base::Fail(t.checkErr);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The recorded reasons come before curl's code: a body over the limit and a failing sink both
    // look like a write error to curl.
    if (t.tooLarge) {
      return base::Fail(
          base::NewErrorWithCause(what + ": " + ErrBodyTooLarge.Text(), ErrBodyTooLarge));
    }
    if (t.sinkErr) return base::Fail(base::Wrap(t.sinkErr, what));
    if (t.dialErr) return base::Fail(base::Wrap(t.dialErr, what));
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx.Done()) {
      return base::Fail(base::Wrap(req.ctx.Err(), what));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::NewErrorWithCause(what + ": " + detail, ErrTimeout));
    }
    return base::Fail(base::NewError(what + ": " + detail));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.statusCode = static_cast<int>(code);
  // Falls back to the bare number when the status line held no matching code, so status begins
  // with statusCode in either case.
  if (!t.resp.status.starts_with(std::to_string(code))) t.resp.status = std::to_string(code);
  t.resp.tls = u->Scheme == "https";
  return std::move(t.resp);
}

}  // namespace

base::Result<Response> Client::Do(const Request& req) const {
  const Env env = opts_.env ? opts_.env : Env(realEnv);
  // A copy, because following a redirect rewrites the URL and sometimes the method and body.
  Request cur = req;
  for (int hop = 0;; hop++) {
    auto resp = perform(opts_, cur, env);
    // At hop 10 the redirect itself is returned, so at most 11 requests are sent.
    if (!resp || !req.followRedirects || !isRedirect(resp->statusCode) || hop == kMaxRedirects) {
      return resp;
    }
    std::string location = resp->Header("Location");
    if (location.empty()) return resp;
    // Relative locations are resolved against the request's URL.
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (curl_url_set(url.get(), CURLUPART_URL, cur.url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return resp;
    }
    char* next = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &next, 0) != CURLUE_OK) return resp;
    cur.url = next;
    // curl allocated the string, so curl must free it, after the copy above.
    curl_free(next);
    int code = resp->statusCode;
    // These three turn into a GET without a body, except that HEAD stays HEAD; 307 and 308 repeat
    // the method and body as they were.
    if ((code == 301 || code == 302 || code == 303) && cur.method != "HEAD") {
      cur.method = "GET";
      cur.body.clear();
    }
  }
}

base::Result<Response> Client::Get(std::string_view url) const {
  Request r;
  r.url = url;
  return Do(r);
}

base::Result<Response> Client::Post(std::string_view url, std::string_view contentType,
                                    std::string body) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return Do(r);
}

const Client& Default() {
  // Made at the first call, which C++ guarantees to be thread-safe. The client names no trust
  // file, so it looks up the default one at each https request.
  static const Client c;
  return c;
}

void SetDefaultTrustFile(std::string path) {
  // Affects requests that have not yet read the path, including those of existing clients without
  // a trust file of their own.
  std::lock_guard lk(trustMu);
  defaultTrustFile = std::move(path);
}

}  // namespace tw::httpclient
