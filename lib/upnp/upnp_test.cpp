#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "config/wrapper.h"
#include "httpclient/fakeserver.h"
#include "logger/logger.h"
#include "nat/service.h"
#include "pmp/fakegateway.h"
#include "pmp/pmp.h"
#include "upnp/internal.h"

namespace tw::upnp {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// Passed as the source of the answers given straight to parseResponse; it has to match the host in
// the Gateway's URLs.
const net::IP kLoopback = *net::ParseIP("127.0.0.1");

// Reads from TW_TESTDATA, or from "testdata" under the working directory when that is unset. A
// missing file and an empty one are reported alike, and the test goes on with an empty string
// because ADD_FAILURE does not stop it.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("TW_TESTDATA");
  std::ifstream f(std::string(dir ? dir : "testdata") + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  if (s.str().empty()) ADD_FAILURE() << "missing fixture " << name;
  return s.str();
}

// The "LEVEL: message" of every line logged while it lives, with the
// "upnp" debug lines.
class LogCapture {
 public:
  // The logger calls back into this object, so the lock is needed: the searches log from several
  // threads. The default logger has one output, so two captures should not be alive at once.
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
    logger::DefaultLogger().SetDebug("upnp", true);
  }
  // Takes the callback away before text_ and mu_ are destroyed; a line logged later would
  // otherwise reach a dead object.
  ~LogCapture() {
    logger::DefaultLogger().SetDebug("upnp", false);
    logger::DefaultLogger().SetOutput(nullptr);
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    return text_.find(part) != std::string::npos;
  }
  size_t Count(std::string_view part) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

TEST(SearchMessage, IsByteForByte) {
  EXPECT_EQ(searchMessage(kIGDv1, base::Seconds(10)),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 10\r\nUSER-AGENT: tarnwick/1.0\r\n\r\n");
  // The CRLF on both sides pins the whole MX line, so a longer number could not match. 2900 ms has
  // to give 2: the seconds are cut, not rounded.
  EXPECT_NE(searchMessage(kIGDv2, base::Duration(0)).find("\r\nMX: 0\r\n"), std::string::npos);
  EXPECT_NE(searchMessage(kIGDv2, base::Milliseconds(2900)).find("\r\nMX: 2\r\n"),
            std::string::npos);
}

// The description's URL carries a query of its own, q=1, so each row also shows whether the old
// query is gone; only the control URL that does not parse keeps it.
TEST(ReplaceRawPath, MakesTheControlURLOnTheDescriptionsHost) {
  struct Row {
    const char* control;
    const char* want;
  } rows[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://10.0.0.9:80/other/ctl?x=1", "http://192.168.1.1:5000/other/ctl?x=1"},
      {"/ctl?a", "http://192.168.1.1:5000/ctl?a"},
      {"/ctl?a?b", "http://192.168.1.1:5000/ctl?a"},
      {"?a", "http://192.168.1.1:5000/desc/root.xml?a"},
      {"ctl/IPConn", "http://192.168.1.1:5000/desc/ctl/IPConn"},
      {"../ctl/../up/IPConn", "http://192.168.1.1:5000/up/IPConn"},
      {"%zz", "http://192.168.1.1:5000/desc/root.xml?q=1"},  // unparsable: unchanged
  };
  for (const auto& r : rows) {
    // Parsed anew for every row, since replaceRawPath changes it in place.
    auto u = util::ParseURL("http://192.168.1.1:5000/desc/root.xml?q=1");
    ASSERT_TRUE(u);
    replaceRawPath(*u, r.control);
    EXPECT_EQ(u->String(), r.want) << r.control;
  }
}

// Decodes fixture descriptions and compares the services found. The log checks cover what the walk
// skips without failing: a service with no control URL and a WANDevice with no connection devices.
TEST(DescriptionWalk, FindsTheServicesOfTheRootsVersion) {
  LogCapture logs;
  const std::string url = "http://192.168.1.1:5000/rootDesc.xml";
  auto walk = [&](const std::string& file) {
    auto root = decodeRoot(fixture(file));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that returns
    // a value. After a failed decode, value_or supplies an empty device, which is then refused by
    // its type.
    EXPECT_TRUE(root) << file;
    return getServiceDescriptions("uuid-1", net::ParseIP("192.168.1.10"), url,
                                  root.value_or(upnpDevice{}), {});
  };

  auto v1 = walk("igd-v1.xml");
  ASSERT_TRUE(v1) << v1.error().Text();
  std::vector<std::string> ids;
  for (const auto& s : *v1) ids.push_back(s.ID());
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  // Both IP connections come before the PPP one because the walk goes through the service types
  // first and the listed services second. Each ID ends in the control URL as rewritten onto the
  // description's host.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "uuid-1/WAN Device/urn:upnp-org:serviceId:WANIPConn1/" + ip1 +
                         "/http://192.168.1.1:5000/ctl/IPConn",
                     "uuid-1/WAN Device/urn:upnp-org:serviceId:WANIPConn3/" + ip1 +
                         "/http://192.168.1.1:5000/ctl/IPConn3?x=1",
                     "uuid-1/WAN Device/urn:upnp-org:serviceId:WANPPPConn1/" + ppp1 +
                         "/http://192.168.1.1:5000/ctl/PPPConn",
                 }));
  EXPECT_EQ((*v1)[0].GetLocalIPAddress()->String(), "192.168.1.10");
  // The URL and the dash touch here because the walk joins them itself; in the next message they
  // are separate arguments, which Infoln parts with a space.
  EXPECT_TRUE(logs.Has("INFO: " + url + "- malformed " + ip1 + " description: no control URL."));
  EXPECT_TRUE(logs.Has("INFO: " + url +
                       " - malformed urn:schemas-upnp-org:device:WANDevice:1 description: no "
                       "WANConnectionDevices specified."));

  auto v2 = walk("igd-v2-prefixed.xml");
  ASSERT_TRUE(v2) << v2.error().Text();
  ASSERT_EQ(v2->size(), 1u);
  EXPECT_EQ((*v2)[0].URN, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ((*v2)[0].URL, "http://192.168.1.1:5000/upnp/control?svc=ip");
  // The friendly name shows which device the service was given: the WANDevice, not its connection
  // device.
  EXPECT_EQ((*v2)[0].Device.FriendlyName, "WAN2");

  auto notIGD = walk("not-igd.xml");
  ASSERT_FALSE(notIGD);
  EXPECT_EQ(notIGD.error().Text(),
            "[" + url + "] Malformed root device description: not an InternetGatewayDevice.");
  // The error is the general one for an empty walk; that the WANDevices were missing is told only
  // by the log line checked below.
  auto noWAN = walk("no-wan-devices.xml");
  ASSERT_FALSE(noWAN);
  EXPECT_EQ(
      noWAN.error().Text(),
      "[" + url + "] Malformed device description: no compatible service descriptions found.");
  EXPECT_TRUE(logs.Has("INFO: " + url +
                       " - malformed InternetGatewayDevice description: no WANDevices specified."));
}

// A root description whose devices nest `levels` deep, each the one device
// of its parent's deviceList; the innermost is named "innermost".
std::string nestedDescription(int levels) {
  // For levels = 3 the loop opens two outer devices and the innermost makes the third; for 1 there
  // is no outer device at all.
  std::string out = "<?xml version=\"1.0\"?><root>";
  for (int i = 1; i < levels; i++) out += "<device><deviceList>";
  out += "<device><friendlyName>innermost</friendlyName></device>";
  for (int i = 1; i < levels; i++) out += "</deviceList></device>";
  return out + "</root>";
}

// Tests both sides of the bound, and then a depth far past it, where the decoder has to give up at
// the first level too many instead of recursing 12000 calls deep.
TEST(DescriptionWalk, RefusesDevicesNestedPastTheBound) {
  struct Row {
    int levels;
    bool decodes;
  } rows[] = {{kMaxDeviceDepth, true}, {kMaxDeviceDepth + 1, false}, {12000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.levels);
    auto root = decodeRoot(nestedDescription(r.levels));
    if (!r.decodes) {
      ASSERT_FALSE(root);
      EXPECT_NE(root.error().Text().find("nested deeper than"), std::string::npos)
          << root.error().Text();
      continue;
    }
    ASSERT_TRUE(root) << root.error().Text();
    const upnpDevice* d = &*root;
    // Goes down levels - 1 steps from the root device, which shows that a description exactly at
    // the bound is decoded to its last level.
    for (int i = 1; i < r.levels; i++) {
      ASSERT_EQ(d->Devices.size(), 1u);
      d = &d->Devices[0];
    }
    EXPECT_EQ(d->FriendlyName, "innermost");
  }
}

// A gateway's HTTP side: descriptions and misbehaviour by path.
struct Gateway {
  // Each path stands for one behaviour, so a test picks what the gateway does by the location it
  // puts into the answer. described counts the fetches of /v1.xml alone; it is atomic because the
  // handler and the test may run on different threads.
  FakeServer http;
  std::atomic<int> described = 0;

  Gateway() {
    http.Handle([this](const RecordedRequest& r) {
      if (r.target == "/v1.xml") {
        described++;
        return FakeResponse{.body = fixture("igd-v1.xml")};
      }
      if (r.target == "/v2.xml") return FakeResponse{.body = fixture("igd-v2-prefixed.xml")};
      if (r.target == "/redirect") {
        // Points at /v1.xml on purpose: were the redirect followed, described would rise and the
        // test would notice.
        return FakeResponse{.status = 302, .headers = {{"Location", http.URL("/v1.xml")}}};
      }
      if (r.target == "/big") {
        // One byte more than the limit, the smallest body that has to be refused for its size.
        return FakeResponse{.body = std::string(kMaxAnswerBytes + 1, ' ')};
      }
      if (r.target == "/silent") return FakeResponse{.hang = true};
      if (r.target == "/deep") return FakeResponse{.body = nestedDescription(12000)};
      if (r.target.rfind("/ctl/", 0) == 0) {
        // Every action other than GetExternalIPAddress gets an empty default response; this one
        // needs a body because the address is read from it.
        if (r.body.find("GetExternalIPAddress") == std::string::npos) return FakeResponse{};
        return FakeResponse{
            .body =
                "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                "soap/envelope/\"><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>"
                "198.51.100.1</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                "</s:Body></s:Envelope>"};
      }
      return FakeResponse{.status = 404};
    });
  }

  // Builds a search answer and leaves out a field whose value is empty, which is how the tests
  // make an answer without LOCATION or USN. names replaces the spelling of the three fields, in
  // the order ST, LOCATION, USN.
  static std::string answer(const std::string& st, const std::string& location,
                            const std::string& usn, const char* names[3] = nullptr) {
    static const char* standard[3] = {"ST", "LOCATION", "USN"};
    if (names == nullptr) names = standard;
    std::string out = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n";
    if (!st.empty()) out += std::string(names[0]) + ": " + st + "\r\n";
    if (!location.empty()) out += std::string(names[1]) + ": " + location + "\r\n";
    if (!usn.empty()) out += std::string(names[2]) + ": " + usn + "\r\n";
    return out + "\r\n";
  }
};

// Hands datagrams straight to parseResponse, so no UDP is involved, only the HTTP fetch from the
// Gateway. A row with an empty err has to succeed and is compared by UUID and by the URN of its
// first service; the others have to fail with a text that contains err.
TEST(ParseResponse, ChecksTheAnswerAndFetchesOnlyFromTheGateway) {
  Gateway gw;
  const std::string v1 = kIGDv1;
  const std::string usn = "uuid:abc-123::urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  const std::string desc = gw.http.URL("/v1.xml");
  // Keeps the colon, ":" and the number, so it can be put behind another host. Those rows then
  // differ from a good location only in the host or the scheme.
  const std::string port = gw.http.Addr().substr(gw.http.Addr().rfind(':'));
  const char* lowerNames[3] = {"st", "Location", "usn"};
  struct Row {
    const char* name;
    std::string datagram;
    std::string searched;
    std::string err;   // the error text, or what it holds; empty: success
    std::string uuid;  // on success
    std::string urn;   // of the first service, on success
  } rows[] = {
      {"another search target", Gateway::answer(kIGDv2, desc, usn), v1,
       "unrecognized UPnP device of type " + std::string(kIGDv2)},
      {"no location", Gateway::answer(v1, "", usn), v1,
       "invalid IGD response: no location specified"},
      {"no USN", Gateway::answer(v1, desc, ""), v1, "invalid IGD response: USN not specified"},
      {"field names in any case", Gateway::answer(v1, desc, usn, lowerNames), v1, "", "abc-123",
       "urn:schemas-upnp-org:service:WANIPConnection:1"},
      {"a USN taken whole", Gateway::answer(v1, desc, "gateway-7"), v1, "", "gateway-7",
       "urn:schemas-upnp-org:service:WANIPConnection:1"},
      {"a version-2 root found by the version-1 search",
       Gateway::answer(v1, gw.http.URL("/v2.xml"), usn), v1, "", "abc-123",
       "urn:schemas-upnp-org:service:WANIPConnection:2"},
      {"not an HTTP response", "NOTIFY * HTTP/1.1\r\nST: " + v1 + "\r\n\r\n", v1,
       "malformed HTTP response"},
      {"a location on another host",
       Gateway::answer(v1, "http://127.0.0.2" + port + "/v1.xml", usn), v1, "refusing location"},
      {"an https location", Gateway::answer(v1, "https://127.0.0.1" + port + "/v1.xml", usn), v1,
       "refusing location"},
      {"a host name", Gateway::answer(v1, "http://localhost" + port + "/v1.xml", usn), v1,
       "refusing location"},
      {"a redirect", Gateway::answer(v1, gw.http.URL("/redirect"), usn), v1,
       "refusing redirect: 302 Found"},
      {"not found", Gateway::answer(v1, gw.http.URL("/missing"), usn), v1,
       "bad status code:404 Not Found"},
      {"an oversized description", Gateway::answer(v1, gw.http.URL("/big"), usn), v1,
       "response body too large"},
      {"devices nested past the bound", Gateway::answer(v1, gw.http.URL("/deep"), usn), v1,
       "nested deeper than"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken per row because the successful rows raise the counter; a refused row has to leave it
    // as it was.
    const int before = gw.described;
    auto got = parseResponse(r.searched, r.datagram, kLoopback, {});
    if (!r.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(r.err), std::string::npos) << got.error().Text();
      EXPECT_EQ(gw.described, before);  // the redirect was not followed either
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ((*got)[0].UUID, r.uuid);
    EXPECT_EQ((*got)[0].URN, r.urn);
    EXPECT_EQ((*got)[0].GetLocalIPAddress()->String(), "127.0.0.1");
  }

  // A gateway that never answers costs the exchange's time-out, no more.
  auto silent = parseResponse(v1, Gateway::answer(v1, gw.http.URL("/silent"), usn), kLoopback,
                              {.timeout = base::Milliseconds(300)});
  ASSERT_FALSE(silent);
  // The kind of error is checked, not just the failure: a refused connection would also fail, but
  // would not show that the time-out ended the exchange.
  EXPECT_TRUE(base::Is(silent.error(), httpclient::ErrTimeout)) << silent.error().Text();
}

// An SSDP responder on 127.0.0.1 that answers every search with what the
// test says, and one interface list holding loopback.
class Responder {
 public:
  // answer(search target) gives the datagram; empty: no answer.
  explicit Responder(std::function<std::string(const std::string& st)> answer)
      : answer_(std::move(answer)) {
    // Binds to port 0 of the loopback address and reads back the port the kernel chose, so
    // parallel runs do not collide. Datagrams that arrive before the thread first polls wait in
    // the socket's buffer.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve uses fd_ at once and the port is already known when the
    // constructor returns.
    loop_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // The order matters: the flag ends the loop within one 20 ms poll, join waits for that, and
    // only then is the descriptor closed. Closed earlier, its number could be reused while serve
    // still polls it.
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Searched() {
    std::lock_guard lk(mu_);
    return searched_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out is what lets the loop look at stop_ when no search arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string req(buf, static_cast<size_t>(n));
      // The pattern is six characters long, so the value starts at at + 6 and runs to the next
      // CRLF. For "\r\nST: x\r\n" st is "x"; a request without the field is recorded as an empty
      // string.
      size_t at = req.find("\r\nST: ");
      std::string st =
          at == std::string::npos ? "" : req.substr(at + 6, req.find("\r\n", at + 6) - at - 6);
      {
        // Recorded before the answer goes out, so a search whose answer has reached the test is
        // already in the list. The lock is released before answer_ runs.
        std::lock_guard lk(mu_);
        searched_.push_back(st);
      }
      std::string out = answer_(st);
      if (!out.empty()) {
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  const std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<std::string> searched_;  // guarded by mu_
  std::thread loop_;
};

// Offers one interface, the real loopback with its real index but with the flags the test gives.
// Discover therefore treats it as multicast-capable, or not, whatever the system reports.
class loopbackNetwork final : public beacon::Network {
 public:
  explicit loopbackNetwork(unsigned flags) : flags_(flags) {}
  base::Result<std::vector<beacon::NetInterface>> Interfaces() const override {
    return std::vector<beacon::NetInterface>{
        {.name = "lo",
         .index = static_cast<int>(::if_nametoindex("lo")),
         .flags = flags_,
         .addrs = {osutil::IPNet{{127, 0, 0, 1}, {255, 0, 0, 0}}}}};
  }

 private:
  const unsigned flags_;
};

// Runs the whole search against the Responder. When both searches are answered, each finds the
// same three services, six in all, and three are dropped as duplicates. The interface without
// multicast gets no search thread, and with time-out 0 the send fails before anything leaves.
TEST(Discover, SearchesEachMulticastInterfaceForBothVersions) {
  Gateway gw;
  const std::string usn = "uuid:abc-123::urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  struct Row {
    const char* name;
    unsigned flags;
    base::Duration timeout;
    // The search target of each answer, given the one searched.
    std::function<std::string(const std::string&)> st;
    size_t services;
    std::vector<std::string> searched;
    // Whether the version 2 search is expected to fall back. The fallback starts but sends
    // nothing, because twdiscover skips loopback addresses; searched therefore still lists two
    // searches.
    bool fallbackForV2;
  } rows[] = {
      {"both searches answered with one description",
       IFF_UP | IFF_MULTICAST,
       base::Seconds(1),
       [](const std::string& st) { return st; },
       3,
       {kIGDv1, kIGDv2},
       false},
      {"a version-1 answer to the version-2 search",
       IFF_UP | IFF_MULTICAST,
       base::Seconds(1),
       [](const std::string&) { return std::string(kIGDv1); },
       3,
       {kIGDv1, kIGDv2},
       true},
      {"an interface without multicast",
       IFF_UP,
       base::Seconds(1),
       [](const std::string& st) { return st; },
       0,
       {},
       false},
      {"time-out 0",
       IFF_UP | IFF_MULTICAST,
       base::Duration(0),
       [](const std::string& st) { return st; },
       0,
       {},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    Responder responder([&](const std::string& searched) {
      // The USN is the same for both searches, so the services of both get equal IDs and the
      // duplicates can be recognised.
      return Gateway::answer(r.st(searched), gw.http.URL("/v1.xml"), usn);
    });
    loopbackNetwork network(r.flags);
    auto devices = Discover(
        base::Minutes(30), r.timeout,
        {.network = &network, .destinationIP = "127.0.0.1", .destinationPort = responder.Port()});
    EXPECT_EQ(devices.size(), r.services);
    auto searched = responder.Searched();
    // The two searches run on their own threads and may arrive in either order.
    std::sort(searched.begin(), searched.end());
    EXPECT_EQ(searched, r.searched);
    if (r.services > 0) {
      std::set<std::string> ids;
      for (const auto& d : devices) ids.insert(d->ID());
      EXPECT_EQ(ids.size(), devices.size());
      // Duplicates come up only when both searches are accepted. With the version 2 search
      // refused, each service is found once and nothing is skipped.
      EXPECT_TRUE(logs.Has("DEBUG: Skipping duplicate result ") == !r.fallbackForV2);
    }
    EXPECT_EQ(logs.Has("Starting twdiscovery of device type " + std::string(kIGDv2) + " on lo"),
              r.fallbackForV2);
    EXPECT_FALSE(logs.Has("Starting twdiscovery of device type " + std::string(kIGDv1)));
    if (r.fallbackForV2) {
      EXPECT_TRUE(
          logs.Has("INFO: UPnP parse: unrecognized UPnP device of type " + std::string(kIGDv1)));
    }
  }
}

// Both providers under the port-mapping service: each waits until the
// other has reached its gateway, so the test passes only when one pass runs
// them side by side.
TEST(Providers, UPnPAndNATPMPRunSideBySideInOnePass) {
  Gateway gw;
  const std::string usn = "uuid:abc-123::urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  Responder responder([&](const std::string& searched) {
    return Gateway::answer(searched, gw.http.URL("/v1.xml"), usn);
  });
  loopbackNetwork network(IFF_UP | IFF_MULTICAST);
  pmp::testing::FakeGateway pmpGateway;
  // Checks every 10 ms for up to about 10 s, then reports the condition as it stands, so a
  // provider left waiting fails its expectation instead of hanging the test.
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 1000 && !cond(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  std::vector<nat::DiscoverFunc> providers = {
      [&](base::Duration renewal, base::Duration timeout) {
        // Waits before searching, while the other provider sends its request first and waits
        // afterwards. Side by side, neither blocks the other for good; run in turn, whichever goes
        // first waits in vain for its neighbour.
        EXPECT_TRUE(waitFor([&] { return !pmpGateway.Requests().empty(); }));
        return Discover(renewal, timeout,
                        {.network = &network,
                         .destinationIP = "127.0.0.1",
                         .destinationPort = responder.Port()});
      },
      [&](base::Duration renewal, base::Duration timeout) {
        auto found = pmp::Discover(
            renewal, timeout, {.gateway = [] { return kLoopback; }, .port = pmpGateway.Port()});
        EXPECT_TRUE(waitFor([&] { return !responder.Searched().empty(); }));
        return found;
      },
  };

  LogCapture logs;
  config::Configuration c;
  c.Options.NATTimeoutS = 1;
  c.Options.NATRenewalM = 30;
  c.Options.NATLeaseM = 60;
  auto cfg = config::Wrap("/nonexistent/config", c);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  auto svc = nat::NewService(protocol::DeviceID(), *cfg, {.providers = providers, .afterPass = [&] {
                                                            {
                                                              std::lock_guard lk(mu);
                                                              passes++;
                                                            }
                                                            cv.notify_all();
                                                          }});
  auto m = svc->NewMapping("TCP", std::nullopt, 22000);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is copied into the thread under the name c, which hides the configuration there.
  // Serve runs until the test stops it below.
  std::thread serving([&, c = ctx] { (void)svc->Serve(c); });
  {
    std::unique_lock lk(mu);
    // The predicate covers a pass that ends before the wait begins, whose notification would
    // otherwise be lost. The 60 s are only an upper limit for a slow machine.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return passes >= 1; }));
  }
  // Read while the service still runs, before Stop can affect the mapping.
  auto external = m->ExternalAddresses();
  svc->Stop();
  cancel();
  // The thread uses svc by reference, so it has to end before the locals go out of scope.
  serving.join();

  EXPECT_TRUE(logs.Has("INFO: Detected 4 NAT services"));  // three UPnP services, one NAT-PMP
  std::set<std::string> ips;
  for (const auto& a : external) ips.insert(a.IP ? a.IP->String() : "");
  EXPECT_EQ(ips, (std::set<std::string>{"198.51.100.1", "203.0.113.7"}));
  EXPECT_EQ(external.size(), 4u);
}

}  // namespace
}  // namespace tw::upnp
