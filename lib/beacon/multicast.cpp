// The IPv6 multicast beacon: the writer sends each datagram out of every
// interface to the group, the reader joins the group on every interface.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

#include "base/format.h"
#include "beacon/internal.h"
#include "net/addr.h"

namespace tw::beacon {

namespace {

// The group address as an IPv6 UDP address.
base::Result<sockaddr_in6> resolveUDP6(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  // AF_INET6 limits the results to sockaddr_in6, which the fixed-size copy below relies on.
  // SOCK_DGRAM makes a service name resolve for UDP and avoids one result per socket type.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which getaddrinfo resolves to the loopback address as
  // AI_PASSIVE is not set.
  const int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                               &hints, &res);
  if (rc != 0) {
    return base::Fail(base::NewError(fmt::format("lookup {}: {}", addr, ::gai_strerror(rc))));
  }
  sockaddr_in6 sa{};
  // Takes the first result only, with its port and scope, and must copy it before the list is
  // freed.
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  ::freeaddrinfo(res);
  return sa;
}

class multicastWriter final : public part {
 public:
  multicastWriter(std::string addr, std::shared_ptr<Inbox> inbox, const Network& network)
      : addr_(std::move(addr)), inbox_(std::move(inbox)), network_(network) {}

  base::Error Serve(const base::Context& ctx) override {
    l().Debugln(String(), "starting");
    base::Error err = serve(ctx);
    if (err && !ctx.Done()) {
      l().Debugln(String(), err);
      errs_.setError(err);
    }
    l().Debugln(String(), "stopping");
    return ctx.Done() ? base::Error() : err;
  }
  std::string String() const override { return textForm("multicastWriter", this); }

 private:
  base::Error serve(const base::Context& ctx) {
    // Resolved at each start of serve, so a restart looks the group up again.
    auto group = resolveUDP6(addr_);
    if (!group) return group.error();
    auto sock = udpSocket::Open(AF_INET6);
    if (!sock) return sock.error();
    // A hop limit of 1 keeps the datagrams on the local link, as routers do not forward them.
    if (auto err = (*sock)->SetInt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1, "IPV6_MULTICAST_HOPS")) {
      return err;
    }
    for (;;) {
      auto bs = inbox_->Recv(ctx);
      if (!bs) return ctx.Done() ? base::Error() : bs.error();
      auto ifs = network_.Interfaces();
      // Unlike in the broadcast writer, a failed interface listing ends serve, and the datagram
      // already taken from the inbox is lost.
      if (!ifs) return ifs.error();
      bool success = false;
      base::Error last;
      for (const auto& intf : *ifs) {
        // The option selects the outgoing interface for the sends that follow, so it is set before
        // each one. When it fails the send is skipped, because it would leave through the
        // interface chosen before.
        base::Error err =
            (*sock)->SetInt(IPPROTO_IPV6, IPV6_MULTICAST_IF, intf.index, "IPV6_MULTICAST_IF");
        if (!err) {
          err = (*sock)->SendTo(*bs, reinterpret_cast<const sockaddr*>(&*group), sizeof *group);
        }
        if (err) {
          l().Debugln(err, "on write to", addr_, intf.name);
          // A time-out is treated like any other error here: it is recorded and the next interface
          // is tried.
          errs_.setError(err);
          last = err;
          continue;
        }
        l().Debugf("sent {} bytes to {} on {}", bs->size(), addr_, intf.name);
        success = true;
      }
      // One interface that worked clears the errors of the others. If eth0 fails and eth1
      // succeeds, Error() ends up empty; if both fail, the error of eth1 remains. With no
      // interfaces neither branch runs and the recorded error is unchanged.
      if (success) {
        errs_.setError({});
      } else if (last) {
        l().Debugln(last);
        errs_.setError(last);
      }
    }
  }

  const std::string addr_;
  const std::shared_ptr<Inbox> inbox_;
  const Network& network_;
};

class multicastReader final : public part {
 public:
  multicastReader(std::string addr, std::shared_ptr<Outbox> outbox, const Network& network)
      : addr_(std::move(addr)), outbox_(std::move(outbox)), network_(network) {}

  base::Error Serve(const base::Context& ctx) override {
    l().Debugln(String(), "starting");
    base::Error err = serve(ctx);
    // Errors seen after the context is done come from stopping and are not recorded.
    if (err && !ctx.Done()) {
      l().Debugln(String(), err);
      errs_.setError(err);
    }
    l().Debugln(String(), "stopping");
    return ctx.Done() ? base::Error() : err;
  }
  void Stop() override { stop_.wake(); }
  std::string String() const override { return textForm("multicastReader", this); }

 private:
  base::Error serve(const base::Context& ctx) {
    auto group = resolveUDP6(addr_);
    if (!group) return group.error();
    auto sock = udpSocket::Open(AF_INET6);
    if (!sock) return sock.error();
    // Other programs on this host may listen to the same group and port.
    if (auto err = (*sock)->SetInt(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR")) return err;
    // IPv6 only: the broadcast reader holds the IPv4 side of the same port.
    if (auto err = (*sock)->SetInt(IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY")) return err;
    // A group is listened to on the wildcard address with its port: a
    // link-scope group cannot be bound without naming one interface.
    sockaddr_in6 local = *group;
    // Only the address and scope are replaced; the port stays that of the group. An address that
    // is not multicast is bound as given.
    if (IN6_IS_ADDR_MULTICAST(&local.sin6_addr)) {
      local.sin6_addr = in6addr_any;
      local.sin6_scope_id = 0;
    }
    if (auto err = (*sock)->Bind(reinterpret_cast<const sockaddr*>(&local), sizeof local)) {
      return err;
    }
    // From here on Stop can reach the socket. A stop that came earlier is noticed by set, which
    // wakes the socket at once so that the first RecvFrom returns.
    stop_.set(sock->get(), ctx);
    // Runs before sock is destroyed, so Stop never finds a dangling pointer in stop_.
    struct Clear {
      connHolder& h;
      ~Clear() { h.clear(); }
    } clear{stop_};

    // Listed once per serve: an interface that appears later is joined only when serve runs again.
    auto ifs = network_.Interfaces();
    if (!ifs) return ifs.error();
    size_t joined = 0;
    for (const auto& intf : *ifs) {
      ipv6_mreq mreq{};
      mreq.ipv6mr_multiaddr = group->sin6_addr;
      // The index names the interface to join on; 0 would let the kernel choose one.
      mreq.ipv6mr_interface = static_cast<unsigned>(intf.index);
      if (::setsockopt((*sock)->fd(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
        l().Debugln("IPv6 join", intf.name, "failed:", base::SysError("setsockopt", errno));
      } else {
        l().Debugln("IPv6 join", intf.name, "success");
      }
      // A failed join still counts: the others may carry the group.
      joined++;
    }
    // As failed joins are counted too, this is reached only when the interface list was empty.
    if (joined == 0) {
      l().Debugln("no multicast interfaces available");
      return ErrNoMulticastInterfaces;
    }

    std::vector<uint8_t> buf(kMaxDatagram);
    while (!ctx.Done()) {
      auto got = (*sock)->RecvFrom(buf);
      if (!got) {
        // A stop ends the loop without an error; other failures are recorded and the socket is
        // read again.
        if (base::Is(got.error(), ErrStopped) || ctx.Done()) return {};
        // Unlike the broadcast reader, a later good read keeps this error.
        l().Debugln(got.error());
        errs_.setError(got.error());
        continue;
      }
      l().Debugf("recv {} bytes from {}", got->first, got->second);
      deliver(*outbox_, std::span(buf).first(got->first), std::move(got->second));
    }
    return {};
  }

  const std::string addr_;
  const std::shared_ptr<Outbox> outbox_;
  // Must outlive the reader, which keeps only this reference.
  const Network& network_;
  connHolder stop_;
};

}  // namespace

// Both parts get their own copy of the address and resolve it themselves, so a bad address shows
// up when they are served and not here.
std::shared_ptr<Interface> NewMulticast(std::string addr, Options opts) {
  auto inbox = std::make_shared<Inbox>(0);
  auto outbox = std::make_shared<Outbox>(kOutboxSize);
  const Network& network = opts.network ? *opts.network : SystemNetwork();
  auto reader = std::make_shared<multicastReader>(addr, outbox, network);
  auto writer = std::make_shared<multicastWriter>(addr, inbox, network);
  return std::make_shared<beaconShell>("multicastBeacon", opts, inbox, outbox, reader, writer);
}

}  // namespace tw::beacon
