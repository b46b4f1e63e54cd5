// The IPv4 broadcast beacon: the writer sends each datagram to the
// broadcast address of every attached IPv4 network, the reader listens on
// the port on all addresses.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/format.h"
#include "beacon/internal.h"
#include "net/conn.h"
#include "sync/sync.h"

namespace tw::beacon {

namespace {

// Expects an IPv4 address, since exactly four bytes are copied from ip.Bytes(). The cast keeps the
// low 16 bits of the port, so it must lie in 0 to 65535; htons then puts it in network order, for
// example 22027 (0x560B) as the bytes 56 0B.
sockaddr_in v4Addr(const net::IP& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip.Bytes().data(), 4);
  return sa;
}

class broadcastWriter final : public part {
 public:
  broadcastWriter(int port, std::shared_ptr<Inbox> inbox, const Network& network,
                  DestinationsFn dests)
      : port_(port), inbox_(std::move(inbox)), network_(network), dests_(std::move(dests)) {}

  base::Error Serve(const base::Context& ctx) override {
    l().Debugln(String(), "starting");
    base::Error err = serve(ctx);
    // An error that arrives once the context is done belongs to the stop and is not recorded, so
    // Error() keeps showing the last real failure.
    if (err && !ctx.Done()) {
      l().Debugln(String(), err);
      errs_.setError(err);
    }
    l().Debugln(String(), "stopping");
    return err;
  }
  // Wakes only a send in progress; the wait on the inbox ends through the context instead.
  void Stop() override { conn_.wake(); }
  std::string String() const override { return textForm("broadcastWriter", this); }

 private:
  base::Error serve(const base::Context& ctx) {
    auto sock = udpSocket::Open(AF_INET);
    if (!sock) return sock.error();
    // Without SO_BROADCAST the kernel refuses sends to a broadcast address with EACCES.
    if (auto err = (*sock)->SetInt(SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST")) return err;
    conn_.set(sock->get(), ctx);
    // Declared after sock and so destroyed before it: on every return the holder forgets the raw
    // pointer first, and a concurrent Stop cannot wake a destroyed socket.
    struct Clear {
      connHolder& h;
      ~Clear() { h.clear(); }
    } clear{conn_};

    for (;;) {
      auto bs = inbox_->Recv(ctx);
      if (!bs) return ctx.Done() ? base::Error() : bs.error();
      if (auto err = sendAll(**sock, *bs)) return err;
    }
  }

  // Sends to every destination; only a time-out ends the writer.
  base::Error sendAll(udpSocket& sock, const std::vector<uint8_t>& bs) {
    // Read anew for each datagram, so networks that come or go are followed. A failure here drops
    // this datagram but keeps the writer running.
    auto ifs = network_.Interfaces();
    if (!ifs) {
      l().Debugln(ifs.error());
      errs_.setError(ifs.error());
      return {};
    }
    std::vector<osutil::IPNet> addrs;
    for (const auto& i : *ifs) addrs.insert(addrs.end(), i.addrs.begin(), i.addrs.end());
    // A destinations function given in the options replaces the default computation entirely.
    const std::vector<net::IP> dsts = dests_ ? dests_(addrs) : broadcastDestinations(addrs);
    if (l().IsDebugging()) {
      std::vector<std::string> texts;
      for (const auto& d : dsts) texts.push_back(d.String());
      l().Debugln("addresses:", fmt::format("[{}]", fmt::join(texts, " ")));
    }
    bool success = false;
    for (const auto& dst : dsts) {
      if (!dst.v4) continue;
      const sockaddr_in sa = v4Addr(dst, port_);
      base::Error err = sock.SendTo(bs, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      // These two end serve at once and leave the remaining destinations unsent; any other error
      // costs only its own destination.
      if (base::Is(err, net::ErrDeadline) || base::Is(err, ErrStopped)) return err;
      if (err) {
        l().Debugln(err);
        errs_.setError(err);
        continue;
      }
      l().Debugf("sent {} bytes to {}:{}", bs.size(), dst.String(), port_);
      success = true;
    }
    // One good send clears the error, even one recorded earlier in the same pass: with three
    // destinations of which only the second fails, Error() ends up empty. With no destinations at
    // all the old error stays.
    if (success) errs_.setError({});
    return {};
  }

  // Set at construction.
  const int port_;
  const std::shared_ptr<Inbox> inbox_;
  // Held by reference, so the Network must outlive the writer.
  const Network& network_;
  const DestinationsFn dests_;
  connHolder conn_;
};

class broadcastReader final : public part {
 public:
  broadcastReader(int port, std::shared_ptr<Outbox> outbox)
      : port_(port), outbox_(std::move(outbox)) {}

  base::Error Serve(const base::Context& ctx) override {
    l().Debugln(String(), "starting");
    base::Error err = serve(ctx);
    if (err && !ctx.Done()) {
      l().Debugln(String(), err);
      errs_.setError(err);
    }
    l().Debugln(String(), "stopping");
    // Wake makes RecvFrom fail with ErrStopped; with the context done this is an ordinary end and
    // is reported as no error.
    return ctx.Done() ? base::Error() : err;
  }
  void Stop() override { conn_.wake(); }
  std::string String() const override { return textForm("broadcastReader", this); }

 private:
  base::Error serve(const base::Context& ctx) {
    auto sock = udpSocket::Open(AF_INET);
    if (!sock) return sock.error();
    // No address reuse: a second reader on the port fails to bind.
    const sockaddr_in sa = v4Addr(*net::ParseIP("0.0.0.0"), port_);
    if (auto err = (*sock)->Bind(reinterpret_cast<const sockaddr*>(&sa), sizeof sa)) return err;
    conn_.set(sock->get(), ctx);
    struct Clear {
      connHolder& h;
      ~Clear() { h.clear(); }
    } clear{conn_};
    // Catches a stop that came during the setup, before the first wait.
    if (ctx.Done()) return {};

    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      auto got = (*sock)->RecvFrom(buf);
      // Each receive error ends this serve and is left to Serve to judge; there is no retry in the
      // loop.
      if (!got) return got.error();
      errs_.setError({});
      l().Debugf("recv {} bytes from {}", got->first, got->second);
      deliver(*outbox_, std::span(buf).first(got->first), std::move(got->second));
    }
  }

  const int port_;
  const std::shared_ptr<Outbox> outbox_;
  connHolder conn_;
};

}  // namespace

// Opens no socket yet; that happens in the Serve of each part. Datagrams to send go through the
// inbox to the writer, received ones from the reader through the outbox, and the shell holds the
// same two channels.
std::shared_ptr<Interface> NewBroadcast(int port, Options opts) {
  auto inbox = std::make_shared<Inbox>(0);
  auto outbox = std::make_shared<Outbox>(kOutboxSize);
  const Network& network = opts.network ? *opts.network : SystemNetwork();
  auto reader = std::make_shared<broadcastReader>(port, outbox);
  auto writer = std::make_shared<broadcastWriter>(port, inbox, network, opts.destinations);
  return std::make_shared<beaconShell>("broadcastBeacon", opts, inbox, outbox, reader, writer);
}

}  // namespace tw::beacon
