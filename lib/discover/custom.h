// Custom discovery: a finder that answers from a file the user writes, one
// device per line ("<device ID> <address>,<address>..."; lines starting
// with "#" are comments). The file is read at construction and every 30
// seconds; a device is answered until 90 seconds after the last reading
// that listed it. A missing file is no error. Made by start-up and added to
// the front without caching. Its reading task ends when it is destroyed.
// Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "discover/cache.h"
#include "net/ip.h"
#include "protocol/deviceid.h"

namespace tw::discover {

inline constexpr base::Duration kCustomReadInterval = base::Seconds(30);
inline constexpr base::Duration kCustomEntryLifetime = base::Seconds(90);
// The port of an address that names none, or port 0.
inline constexpr int kCustomDefaultPort = 22330;
// A last line without line feed shorter than this is not read.
inline constexpr size_t kCustomMinLastLine = 16;

// A TCP address resolved: none when it does not resolve. The IP is empty
// for an empty host.
struct TCPAddr {
  std::optional<net::IP> ip;
  int port = 0;
};
// Resolves "host:port" (a host name is looked up, the port may be a
// service name); none for anything else.
using ResolveTCPFn = std::function<std::optional<TCPAddr>(const std::string& hostPort)>;
// The system's resolver.
std::optional<TCPAddr> SystemResolveTCP(const std::string& hostPort);

struct CustomOptions {
  base::Clock* clock = nullptr;  // RealClock() when null
  ResolveTCPFn resolve;          // SystemResolveTCP when empty
};

// The finder "custom" for the file. Fails only when its reading task
// cannot be started.
base::Result<std::shared_ptr<FinderService>> NewCustom(const protocol::DeviceID& myID,
                                                       std::string file, CustomOptions opts = {});

}  // namespace tw::discover
