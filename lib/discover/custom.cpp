/*
 * Answers device lookups from addresses a user lists in a text file. A reader thread started by
 * NewCustom parses the file on each tick, turns every usable line into a definition and stores it
 * in the cache with the current time. Lookup never touches the file: it reads that cache and
 * judges an entry by its age. The destructor closes the channel the thread waits on and then joins
 * it. Parsing and registering both go through the same injected resolver.
 */
#include "discover/custom.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/select.h"
#include "discover/custom_internal.h"
#include "discover/debug.h"
#include "net/addr.h"
#include "util/url.h"
#include "util/utils.h"

namespace tw::discover {

namespace {

const base::Error errMalformedDefine = base::NewError("malformed define.");

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece.
// Without a further comma, npos - start still covers the rest, so substr takes all of it.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// "tcp://" and the resolved address, IPv6 in brackets.
std::string tcpURL(const TCPAddr& a) {
  return "tcp://" + net::JoinHostPort(a.ip ? a.ip->String() : "", std::to_string(a.port));
}

}  // namespace

std::optional<TCPAddr> SystemResolveTCP(const std::string& hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = hp->first.empty() ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  // An empty port becomes "0", so "host:" resolves with port 0, which parseLine then turns into
  // the default port.
  const char* port = hp->second.empty() ? "0" : hp->second.c_str();
  if (::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), port, &hints, &list) != 0) {
    return std::nullopt;
  }
  // The first IPv4 address, else the first one.
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  TCPAddr out;
  if (pick->ai_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    out.port = ntohs(sa->sin_port);
    out.ip = net::IPFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4));
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    out.port = ntohs(sa->sin6_port);
    out.ip = net::IPFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
  }
  ::freeaddrinfo(list);
  // With no host, getaddrinfo returns a wildcard address; dropping it leaves the host part of the
  // URL empty.
  if (hp->first.empty()) out.ip.reset();
  return out;
}

base::Result<std::shared_ptr<FinderService>> NewCustom(const protocol::DeviceID& myID,
                                                       std::string file, CustomOptions opts) {
  // Construction starts no thread, so a client made directly can parse lines without reading the
  // file.
  auto c = std::make_shared<customClient>(myID, std::move(file), std::move(opts));
  try {
    c->start();
  } catch (const std::system_error& e) {
    return base::Fail(base::NewError(std::string("starting the reading task: ") + e.what()));
  }
  return std::shared_ptr<FinderService>(std::move(c));
}

customClient::customClient(const protocol::DeviceID& myID, std::string file, CustomOptions opts)
    : myID_(myID),
      file_(std::move(file)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      resolve_(opts.resolve ? std::move(opts.resolve) : ResolveTCPFn(SystemResolveTCP)) {}

void customClient::start() {
  reader_ = std::thread([this] {
    // Made on this thread before the first reading, so a test that sees a
    // reading knows the ticker is on the clock.
    base::Ticker tick = clock_.NewTicker(kCustomReadInterval);
    while (true) {
      readFile();
      // Select gives the index of the ready case: 0 is a tick and reads again, 1 is the closed
      // channel and ends the thread.
      if (base::Select(tick.C().OnRecv(), done_.OnRecv()) == 1) return;
    }
  });
}

customClient::~customClient() {
  // Closing comes before joining, or the join would wait forever. A reading in progress is
  // finished first. The thread is not joinable if start was never called or threw.
  done_.Close();
  if (reader_.joinable()) reader_.join();
}

base::Error customClient::Serve(const base::Context& ctx) {
  // Its supervisor holds no services: it runs until stopped.
  ctx.Wait();
  return {};
}

LookupResult customClient::Lookup(const protocol::DeviceID& device) {
  auto e = cache_.Get(device);
  // The limit is exclusive: an entry 89 s old is answered, one 90 s old is not. It stays in the
  // cache either way.
  if (e && clock_.Now().Sub(e->when) < kCustomEntryLifetime) return e->Addresses;
  return std::vector<std::string>{};
}

// Fields beyond the second are ignored. An unusable address costs only itself, so the result may
// hold no addresses at all.
base::Result<customDefinition> customClient::parseLine(const std::string& line) const {
  auto f = util::Fields(line);
  if (f.size() < 2) return base::Fail(errMalformedDefine);
  auto id = protocol::DeviceIDFromString(f[0]);
  if (!id) return base::Fail(id.error());
  customDefinition def{*id, {}};
  for (std::string addr : splitComma(f[1])) {
    if (addr.find(':') == std::string::npos) addr += ":" + std::to_string(kCustomDefaultPort);
    if (auto a = resolve_(addr)) {
      if (a->port == 0) a->port = kCustomDefaultPort;
      def.addresses.push_back(tcpURL(*a));
      continue;
    }
    // What the resolver refuses may still be a tcp URL. It is kept as written, even without a
    // port; registerDevice decides later whether its host part resolves.
    auto u = util::ParseURL(addr);
    if (u && u->Scheme == "tcp" && u->Path.empty()) {
      def.addresses.push_back(addr);
      continue;
    }
    l().Warnf("Custom Discovery malformed line {}", line);
  }
  return def;
}

void customClient::readFile() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    // A missing file ends the reading without a word.
    if (errno != ENOENT)
      l().Debugf("registerCustomDiscovery: open {}: {}", file_, base::ErrnoText(errno));
    readings_++;
    return;
  }
  std::vector<customDefinition> defs;
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof only when the text ends before a line feed, so this is the unfinished last
    // line.
    if (in.eof()) {
      // The last line without a line feed counts only when long enough.
      if (line.size() < kCustomMinLastLine) break;
    } else {
      line += '\n';
    }
    // Only a "#" in the first column makes a comment; "  #x" goes on to parseLine.
    if (line.starts_with('#')) continue;
    auto def = parseLine(line);
    if (!def) {
      l().Warnf("parse custom discovery error:{}, line:{}", def.error().Text(), line);
      continue;
    }
    defs.push_back(std::move(*def));
  }
  if (in.bad()) l().Debugf("registerCustomDiscovery: read error in {}", file_);
  // Lines are registered in file order, so a device listed twice keeps the addresses of its later
  // line.
  for (const auto& def : defs) registerDevice(def);
  // Counted last, so whoever sees the new count also finds the cache filled.
  readings_++;
}

void customClient::registerDevice(const customDefinition& def) {
  l().Debugln("discover: Registering addresses for", def.device);
  CacheEntry e;
  for (const auto& addr : def.addresses) {
    auto u = util::ParseURL(addr);
    if (!u || !resolve_(u->Host)) continue;
    l().Debugf("discover: Accepted address {} verbatim", addr);
    e.Addresses.push_back(addr);
  }
  // The lifetime counts from this moment, and each reading that lists the device renews it.
  e.when = clock_.Now();
  e.found = true;
  cache_.Set(def.device, e);
}

}  // namespace tw::discover
