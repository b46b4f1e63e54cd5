/*
 * Takes address text apart at the colon before the port and puts it together again. Splitting
 * checks only the shape: neither half is looked up or tested as a number, and errors quote the
 * whole input. A host with colons survives the round trip because joining adds the brackets that
 * splitting strips.
 */
#include "net/addr.h"

namespace tw::net {

namespace {

base::Error addrError(std::string_view address, std::string_view why) {
  return base::NewError("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return base::Fail(addrError(address, "missing ']' in address"));
    }
    host = address.substr(1, end - 1);
    rest = address.substr(end + 1);
    if (!rest.starts_with(':')) return base::Fail(addrError(address, "missing port in address"));
  } else {
    // The last colon is the candidate. A bare "::1" gives host ":" and rest ":1", and the colon
    // left in the host then makes the call fail instead of returning a wrong pair.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(addrError(address, "missing port in address"));
    }
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(addrError(address, "too many colons in address"));
    }
  }
  std::string_view port = rest.substr(1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]:") != std::string_view::npos) {
    return base::Fail(addrError(address, "unexpected bracket or colon in address"));
  }
  return std::pair<std::string, std::string>(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace tw::net
