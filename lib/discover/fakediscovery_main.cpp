// A global discovery server on 127.0.0.1 for scripts that run whole
// daemons: prints its server entry (URL pinned by its device ID) on the
// first line of standard output and serves until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "discover/fakediscovery.h"

int main() {
  tw::discover::testing::FakeDiscoveryServer server;
  std::cout << server.ServerURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
