/*
 * Plays a gateway inside the test process. A thread answers searches with a LOCATION on front_,
 * which passes TCP on to the loopback HTTP server, where control() serves the description and the
 * SOAP calls. An AddPortMapping is recorded and opens a forwarder, so the mapped port really
 * becomes reachable. Tests and the HTTP handler share mappings_ and forwarders_ under mu_; the
 * search thread takes no lock because it uses only members set before it starts.
 */
#include "upnp/fakegateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tw::upnp::testing {

namespace {

// The controlURL is relative, so a client has to resolve it against the LOCATION it was given; its
// path must stay equal to the one control() compares.
constexpr char kDescription[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Fake Gateway</friendlyName><deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><friendlyName>WAN</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>)";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// The text of the first element of that name in the body; empty when none.
std::string element(const std::string& body, const std::string& name) {
  // Matches only a bare tag, without prefix or attributes, which is how the client writes its
  // arguments.
  size_t start = body.find("<" + name + ">");
  if (start == std::string::npos) return "";
  // The 2 covers the angle brackets: for NewExternalPort, 15 letters, start moves 17 characters to
  // the first digit.
  start += name.size() + 2;
  size_t end = body.find("</" + name + ">", start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

}  // namespace

FakeIGD::FakeIGD(std::string address, int interfaceIndex) : address_(std::move(address)) {
  http_.Handle([this](const httpclient::testing::RecordedRequest& r) { return control(r); });
  const std::string httpAddr = http_.Addr();
  front_ = std::make_unique<pmp::testing::TCPForwarder>(
      address_, 0, "127.0.0.1", std::stoi(httpAddr.substr(httpAddr.rfind(':') + 1)));

  ssdpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ssdpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address means any local address; a socket bound to the interface's own address
  // would not receive datagrams sent to the group.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  if (::bind(ssdpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind 1900");
  ip_mreqn mreq{};
  ::inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  // Without an index the kernel would pick the interface from its routes.
  mreq.imr_ifindex = interfaceIndex;
  if (::setsockopt(ssdpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    die("join 239.255.255.250");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("pipe2");
  // Started last, since the thread reads ssdpFd_, wake_ and front_ at once.
  ssdp_ = std::thread([this] { serveSSDP(); });
}

// The byte in the pipe ends the endless poll. The descriptors are closed only after the join, so
// the thread never polls a closed or reused number.
FakeIGD::~FakeIGD() {
  (void)::write(wake_[1], "x", 1);
  ssdp_.join();
  for (int fd : {ssdpFd_, wake_[0], wake_[1]}) ::close(fd);
  std::lock_guard lk(mu_);
  forwarders_.clear();
}

std::vector<PortMappingRequest> FakeIGD::Mappings() const {
  std::lock_guard lk(mu_);
  return mappings_;
}

pmp::testing::TCPForwarder* FakeIGD::Forwarder(int externalPort) {
  std::lock_guard lk(mu_);
  auto it = forwarders_.find(externalPort);
  // The map keeps ownership; entries are not removed before the destructor, so the pointer holds
  // as long as the gateway.
  return it == forwarders_.end() ? nullptr : it->second.get();
}

void FakeIGD::serveSSDP() {
  const std::string location =
      "http://" + address_ + ":" + std::to_string(front_->Port()) + "/rootDesc.xml";
  for (;;) {
    pollfd p[2] = {{ssdpFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at before the socket, so waiting searches can't delay the shutdown.
    if (p[1].revents != 0) return;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(ssdpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string req(buf, static_cast<size_t>(n));
    size_t at = req.find("\r\nST: ");
    if (req.rfind("M-SEARCH", 0) != 0 || at == std::string::npos) continue;
    // The 6 is the length of "\r\nST: ". When no line end follows, the length becomes huge and
    // substr stops at the end of the datagram.
    std::string st = req.substr(at + 6, req.find("\r\n", at + 6) - at - 6);
    // A search for any other type, version 2 included, gets silence, as from a version 1 gateway.
    if (st != "urn:schemas-upnp-org:device:InternetGatewayDevice:1") continue;
    std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                         "\r\nUSN: uuid:fake-igd::" + st + "\r\nLOCATION: " + location +
                         "\r\nSERVER: fake\r\n\r\n";
    ::sendto(ssdpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

httpclient::testing::FakeResponse FakeIGD::control(const httpclient::testing::RecordedRequest& r) {
  if (r.target == "/rootDesc.xml") return {.body = kDescription};
  if (r.target != "/ctl/IPConn") return {.status = 404};
  if (r.body.find("GetExternalIPAddress") != std::string::npos) {
    return {.body =
                "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                "envelope/\"><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>" +
                address_ +
                "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
                "</s:Envelope>"};
  }
  // A DeletePortMapping ends here too: it gets the default answer and leaves the record and the
  // forwarder as they are.
  if (r.body.find("AddPortMapping") == std::string::npos) return {};
  // A missing element is an empty string, which atoi turns into port 0.
  PortMappingRequest m{.externalPort = std::atoi(element(r.body, "NewExternalPort").c_str()),
                       .internalPort = std::atoi(element(r.body, "NewInternalPort").c_str()),
                       .internalClient = element(r.body, "NewInternalClient"),
                       .leaseDuration = element(r.body, "NewLeaseDuration")};
  std::lock_guard lk(mu_);
  mappings_.push_back(m);
  // A repeated request, such as a renewal, is recorded again but keeps the first forwarder, even
  // when it names another client.
  if (!forwarders_.contains(m.externalPort)) {
    forwarders_[m.externalPort] = std::make_unique<pmp::testing::TCPForwarder>(
        address_, m.externalPort, m.internalClient, m.internalPort);
  }
  return {};
}

}  // namespace tw::upnp::testing
