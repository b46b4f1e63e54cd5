/*
 * Turns SSDP answers into NAT devices for the port-mapping service. Discover starts a thread for
 * each usable interface and device type; the datagrams those searches receive come back to
 * parseResponse, which checks the answer, fetches the description it points to, decodes it into a
 * device tree and walks that tree for WAN connection services. Each service found goes to
 * Discover's callback, where the threads meet: it collects the results under a mutex and drops
 * duplicates. Errors are returned as values up to the search that read the answer, so a bad answer
 * costs only itself.
 */
#include "upnp/upnp.h"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/quote.h"
#include "dialer/public.h"
#include "httpclient/client.h"
#include "nat/registry.h"
#include "net/addr.h"
#include "upnp/debug.h"
#include "upnp/internal.h"
#include "upnp/xml_internal.h"

namespace tw::upnp {

// checkLocation wraps this with the refused text, both for a location that does not parse and for
// one that leads elsewhere.
const base::Error ErrForeignLocation =
    base::NewError("the location is not an http URL on the answering host");

namespace {

// The type names of one IGD version, in the order the walk descends. One set serves the whole walk
// and is compared exactly, so version 1 devices below a version 2 root are not found. The order of
// services is also the order of the results within a connection device: IP before PPP.
struct igdTypes {
  const char* wanDevice;
  const char* connectionDevice;
  const char* services[2];
};

constexpr igdTypes kV1{"urn:schemas-upnp-org:device:WANDevice:1",
                       "urn:schemas-upnp-org:device:WANConnectionDevice:1",
                       {"urn:schemas-upnp-org:service:WANIPConnection:1",
                        "urn:schemas-upnp-org:service:WANPPPConnection:1"}};
constexpr igdTypes kV2{"urn:schemas-upnp-org:device:WANDevice:2",
                       "urn:schemas-upnp-org:device:WANConnectionDevice:2",
                       {"urn:schemas-upnp-org:service:WANIPConnection:2",
                        "urn:schemas-upnp-org:service:WANPPPConnection:2"}};

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The header fields of an HTTP response (names in lower case; the first of
// repeated ones), after checking its status line.
base::Result<std::vector<std::pair<std::string, std::string>>> readResponse(
    std::string_view datagram) {
  std::istringstream in{std::string(datagram)};
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // In "HTTP/1.1 200 OK" the space is at index 8 and the digits at 9 to 11, so "HTTP/1.1 200", 12
  // characters, is the shortest line that passes. The size test has to precede the indexing. Only
  // the form is tested, not which status it is.
  const bool statusOK = line.rfind("HTTP/", 0) == 0 && line.size() >= 12 && line[8] == ' ' &&
                        std::isdigit(static_cast<unsigned char>(line[9])) &&
                        std::isdigit(static_cast<unsigned char>(line[10])) &&
                        std::isdigit(static_cast<unsigned char>(line[11]));
  if (!statusOK) return base::Fail(base::NewError("malformed HTTP response " + base::Quote(line)));
  std::vector<std::pair<std::string, std::string>> fields;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The empty line ends the fields and whatever follows is ignored; a datagram that stops
    // without one is accepted too.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A line without a colon, or with an empty name, fails the whole answer instead of being
    // skipped.
    if (colon == std::string::npos || colon == 0) {
      return base::Fail(base::NewError("malformed MIME header line: " + line));
    }
    fields.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return fields;
}

// Takes the name in lower case, as readResponse stores it. A missing field and an empty one both
// give "", and readAnswer treats them alike.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields,
                  std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

// A gateway's answer may only send us to that gateway: an http URL whose
// host is the answer's source address (any port).
base::Result<util::URL> checkLocation(const std::string& location, const net::IP& source) {
  auto u = util::ParseURL(location);
  if (!u) {
    // Logged here because the error returned below carries only the location, not the reason it
    // failed to parse.
    l().Infoln("Invalid IGD location: " + u.error().Text());
    return base::Fail(base::Wrap(ErrForeignLocation, "refusing location " + base::Quote(location)));
  }
  std::string host = u->Host;
  if (auto hp = net::SplitHostPort(u->Host)) host = hp->first;
  auto ip = net::ParseIP(host);
  // No name is looked up: "localhost" is not an IP address and is refused even when the answer
  // came from 127.0.0.1.
  if (u->Scheme != "http" || !ip || !(*ip == source)) {
    return base::Fail(base::Wrap(ErrForeignLocation, "refusing location " + base::Quote(location)));
  }
  return *u;
}

// The local address from which this host reaches the URL's host and port.
base::Result<net::IP> localIP(const util::URL& u) {
  auto conn = dialer::DialTimeout("tcp", u.Host, kLocalIPDialTimeout);
  if (!conn) return base::Fail(conn.error());
  const std::string local = (*conn)->LocalAddr();
  (void)(*conn)->Close();
  auto hp = net::SplitHostPort(local);
  if (!hp) return base::Fail(hp.error());
  auto ip = net::ParseIP(hp->first);
  if (!ip) return base::Fail(base::NewError("unreadable local address " + base::Quote(local)));
  return *ip;
}

// The device at n, its child devices `depth` levels below the root device
// (1). Deeper nesting than kMaxDeviceDepth is refused: each level is a call.
base::Result<upnpDevice> decodeDevice(const pugi::xml_node& n, int depth) {
  if (depth > kMaxDeviceDepth) {
    return base::Fail(base::NewError(fmt::format(
        "malformed device description: devices nested deeper than {}", kMaxDeviceDepth)));
  }
  upnpDevice d;
  d.DeviceType = child(n, "deviceType").child_value();
  d.FriendlyName = child(n, "friendlyName").child_value();
  for (auto c : child(n, "deviceList").children()) {
    if (c.type() == pugi::node_element && localName(c) == "device") {
      auto sub = decodeDevice(c, depth + 1);
      // Nesting past the bound anywhere fails the whole description, not just that branch, as
      // every level passes the error up.
      if (!sub) return sub;
      d.Devices.push_back(std::move(*sub));
    }
  }
  for (auto c : child(n, "serviceList").children()) {
    if (c.type() == pugi::node_element && localName(c) == "service") {
      d.Services.push_back({.ID = child(c, "serviceId").child_value(),
                            .Type = child(c, "serviceType").child_value(),
                            .ControlURL = child(c, "controlURL").child_value()});
    }
  }
  return d;
}

// Looks at direct children only. The pointers lead into d.Devices, so they hold only while that
// tree lives and its vectors are unchanged.
std::vector<const upnpDevice*> childDevices(const upnpDevice& d, std::string_view type) {
  std::vector<const upnpDevice*> out;
  for (const auto& c : d.Devices) {
    if (c.DeviceType == type) out.push_back(&c);
  }
  return out;
}

// Logs and skips what is incomplete, branch by branch, so a WANDevice without connection devices
// does not hide the services of its neighbour. An empty result stands for failure;
// getServiceDescriptions turns it into an error.
std::vector<IGDService> getIGDServices(const std::string& uuid,
                                       const std::optional<net::IP>& localIP,
                                       const std::string& rootURL, const upnpDevice& root,
                                       const igdTypes& types, const ExchangeLimits& limits) {
  std::vector<IGDService> out;
  auto wanDevices = childDevices(root, types.wanDevice);
  if (wanDevices.empty()) {
    l().Infoln(rootURL, "- malformed InternetGatewayDevice description: no WANDevices specified.");
    return out;
  }
  for (const upnpDevice* wan : wanDevices) {
    auto connections = childDevices(*wan, types.connectionDevice);
    if (connections.empty()) {
      l().Infoln(rootURL, "- malformed", types.wanDevice,
                 "description: no WANConnectionDevices specified.");
      continue;
    }
    for (const upnpDevice* conn : connections) {
      for (const char* type : types.services) {
        for (const auto& svc : conn->Services) {
          if (svc.Type != type) continue;
          if (svc.ControlURL.empty()) {
            l().Infoln(rootURL + "- malformed", type, "description: no control URL.");
            continue;
          }
          auto u = util::ParseURL(rootURL);
          if (!u) continue;  // the root URL was fetched, so it parses
          // Edits u in place, which is why the root URL is parsed afresh for each service. Scheme,
          // host and port stay those of the description, so control requests go to the host that
          // checkLocation accepted.
          replaceRawPath(*u, svc.ControlURL);
          const std::string url = u->String();
          l().Debugln(rootURL, "- found", type, "with URL", url);
          // The service is given the WANDevice, not the connection device it was listed under; the
          // WANDevice's friendly name becomes part of the ID.
          out.emplace_back(uuid, *wan, svc.ID, url, type, localIP, limits);
        }
      }
    }
  }
  return out;
}

// RFC 3986 5.2.4: the path without "." and ".." segments.
std::string removeDotSegments(std::string in) {
  // Moves one segment at a time from in to out, and ".." takes the last one back.
  // "/desc/../ctl/../up/IPConn" puts "/desc" in out, removes it, does the same with "/ctl", then
  // appends "/up" and "/IPConn", giving "/up/IPConn".
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Removes two of the three characters so that the second slash still starts the next
      // segment: "/./a" becomes "/a".
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // With out already empty there is nothing to take back, so extra ".." segments stop at the
      // root.
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash belongs to the segment, so the search for the next one starts behind it.
      // At least one character is therefore removed on each pass, which is what ends the loop.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

// "M-SEARCH * HTTP/1.1", "HOST: 239.255.255.250:1900", "ST: <type>",
// "MAN: \"ssdp:discover\"", "MX: <seconds>", "USER-AGENT: tarnwick/1.0"
// and an empty line, each ended by CRLF.
std::string searchMessage(std::string_view deviceType, base::Duration timeout) {
  // MX is cut to whole seconds and held at 0 or above: 2900 ms gives 2. HOST is fixed text, even
  // when Options sends the search elsewhere.
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\n"
      "MX: {}\r\nUSER-AGENT: tarnwick/1.0\r\n\r\n",
      deviceType, std::max<int64_t>(0, timeout.WholeSeconds()));
}

base::Result<upnpDevice> decodeRoot(std::string_view xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return base::Fail(base::NewError(fmt::format("XML syntax error: {}", r.description())));
  auto root = rootElement(doc);
  if (!root) return base::Fail(base::NewError("XML syntax error: no root element"));
  return decodeDevice(child(root, "device"), 1);
}

base::Result<std::vector<IGDService>> getServiceDescriptions(const std::string& uuid,
                                                             const std::optional<net::IP>& localIP,
                                                             const std::string& rootURL,
                                                             const upnpDevice& root,
                                                             const ExchangeLimits& limits) {
  // The description's own type picks the version, not the type searched for: a version 2 root that
  // answered a version 1 search is walked with the version 2 names.
  const igdTypes* types = nullptr;
  if (root.DeviceType == kIGDv1) {
    types = &kV1;
  } else if (root.DeviceType == kIGDv2) {
    types = &kV2;
  } else {
    return base::Fail(base::NewError(
        "[" + rootURL + "] Malformed root device description: not an InternetGatewayDevice."));
  }
  auto out = getIGDServices(uuid, localIP, rootURL, root, *types, limits);
  // Makes sure that a successful result holds at least one service.
  if (out.empty()) {
    return base::Fail(base::NewError(
        "[" + rootURL +
        "] Malformed device description: no compatible service descriptions found."));
  }
  return out;
}

// Changes u in place but leaves its scheme, host and port alone. A control URL that does not parse
// changes nothing, and one with only a query keeps the path.
void replaceRawPath(util::URL& u, std::string_view controlURL) {
  auto c = util::ParseURL(controlURL);
  if (!c) return;
  if (!c->Scheme.empty()) {
    u.Path = c->Path;
    u.RawPath = c->RawPath;
    u.RawQuery = c->RawQuery;
    u.ForceQuery = false;
    return;
  }
  // The query is what lies between the first and a second "?".
  std::string query;
  // For "/ctl?a?b" q is 4 and rest is "a?b", so the query is "a".
  if (size_t q = controlURL.find('?'); q != std::string_view::npos) {
    std::string_view rest = controlURL.substr(q + 1);
    query = std::string(rest.substr(0, rest.find('?')));
  }
  if (!c->Path.empty() && c->Path[0] == '/') {
    u.Path = c->Path;
    u.RawPath = c->RawPath;
  } else if (!c->Path.empty()) {
    // A relative path: resolved against the description's path.
    size_t slash = u.Path.rfind('/');
    // Keeps the description's path through its last slash: "/desc/root.xml" and "ctl/IPConn" give
    // "/desc/ctl/IPConn".
    std::string merged = (slash == std::string::npos ? "/" : u.Path.substr(0, slash + 1)) + c->Path;
    u.Path = removeDotSegments(merged);
    if (u.Path.empty() || u.Path[0] != '/') u.Path = "/" + u.Path;
    // RawPath still spells the old path, which would disagree with the Path just set.
    u.RawPath.clear();
  }
  // Set even when empty, so the description's own query does not carry over to the control URL.
  u.RawQuery = query;
  u.ForceQuery = false;
}

// Decides from the datagram and its source alone, without any network traffic, so parseResponse
// fetches nothing for an answer refused here. ST has to equal the searched type exactly.
base::Result<ssdpAnswer> readAnswer(std::string_view deviceType, std::string_view datagram,
                                    const net::IP& source) {
  auto fields = readResponse(datagram);
  if (!fields) return base::Fail(fields.error());
  if (std::string st = field(*fields, "st"); st != deviceType) {
    return base::Fail(base::NewError("unrecognized UPnP device of type " + st));
  }
  std::string location = field(*fields, "location");
  if (location.empty()) {
    return base::Fail(base::NewError("invalid IGD response: no location specified"));
  }
  const std::string usn = field(*fields, "usn");
  if (usn.empty()) return base::Fail(base::NewError("invalid IGD response: USN not specified"));
  // "uuid:abc-123::urn:..." is cut to "uuid:abc-123" and then to "abc-123"; a USN without "::",
  // such as "gateway-7", is kept whole.
  std::string uuid = usn.substr(0, usn.find("::"));
  if (uuid.rfind("uuid:", 0) == 0) uuid.erase(0, 5);

  auto u = checkLocation(location, source);
  if (!u) return base::Fail(u.error());
  return ssdpAnswer{.uuid = std::move(uuid), .location = std::move(location), .url = *u};
}

// Stops at the first step that fails. The local address comes after the decoding, so a description
// that cannot be read costs no second connection.
base::Result<std::vector<IGDService>> parseResponse(std::string_view deviceType,
                                                    std::string_view datagram,
                                                    const net::IP& source,
                                                    const ExchangeLimits& limits) {
  l().Debugln("Handling UPnP response:\n\n" + std::string(datagram));
  auto answer = readAnswer(deviceType, datagram, source);
  if (!answer) return base::Fail(answer.error());
  // A redirect could lead away from the host just checked, so it is not followed but comes back as
  // a 3xx and is refused below. The time and size limits bound what a gateway can make this thread
  // wait for and hold.
  auto resp = httpclient::Default().Do({.url = answer->location,
                                        .connectTimeout = limits.timeout,
                                        .timeout = limits.timeout,
                                        .maxBodyBytes = limits.maxBytes,
                                        .followRedirects = false});
  if (!resp) return base::Fail(resp.error());
  if (resp->statusCode >= 400) return base::Fail(base::NewError("bad status code:" + resp->status));
  if (resp->statusCode >= 300)
    return base::Fail(base::NewError("refusing redirect: " + resp->status));
  auto root = decodeRoot(resp->body);
  if (!root) return base::Fail(root.error());
  auto local = localIP(answer->url);
  if (!local) return base::Fail(local.error());
  return getServiceDescriptions(answer->uuid, *local, answer->location, *root, limits);
}

// Blocks until every search has ended. When the interfaces cannot be listed, the result is empty
// and the reason is only in the log.
std::vector<std::shared_ptr<nat::Device>> Discover(base::Duration, base::Duration timeout,
                                                   const Options& opts) {
  const beacon::Network& network = opts.network ? *opts.network : beacon::SystemNetwork();
  auto ifs = network.Interfaces();
  if (!ifs) {
    l().Infoln("Listing network interfaces:", ifs.error());
    return {};
  }
  std::mutex mu;
  std::set<std::string> seen;                     // guarded by mu
  std::vector<std::shared_ptr<nat::Device>> out;  // guarded by mu, in order of arrival
  // Called from several search threads at once. The first arrival of an ID wins; a later one is
  // usually the same service found through the other device type or another interface. The ID is
  // read before svc is moved from.
  const Found found = [&](IGDService svc) {
    std::lock_guard lk(mu);
    const std::string id = svc.ID();
    if (!seen.insert(id).second) {
      l().Debugln("Skipping duplicate result " + id);
      return;
    }
    l().Debugln("UPnP discovery result " + id);
    out.push_back(std::make_shared<IGDService>(std::move(svc)));
  };
  {
    // The jthreads join when this vector leaves the block. Only after that is out complete, and no
    // thread still uses the locals captured by reference.
    std::vector<std::jthread> searches;
    for (const auto& intf : *ifs) {
      if ((intf.flags & IFF_UP) == 0 || (intf.flags & IFF_MULTICAST) == 0) continue;
      for (const char* type : {kIGDv1, kIGDv2}) {
        // type is captured by value because the loop variable changes while the thread runs; intf
        // refers into *ifs, which outlives the block.
        searches.emplace_back([&, type] { discover(intf, type, timeout, opts, found); });
      }
    }
  }
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The wrapper passes no Options, so the registered provider searches the system's interfaces
    // and sends to the SSDP group.
    nat::RegisterProvider(
        [](base::Duration renewal, base::Duration timeout) { return Discover(renewal, timeout); });
  });
}

}  // namespace tw::upnp
