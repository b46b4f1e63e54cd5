// A secret-folder tracker on 127.0.0.1 for scripts that run whole daemons:
// the tests' fake tracker, knowing the devices named on the command line
// and answering each announce with every device that announced the same
// folder. Prints its announce URL on the first line of standard output and
// serves until its standard input ends.
//   tw_faketracker DEVICE-ID...
#include <cstdio>
#include <iostream>
#include <string>

#include "tracker/faketracker_test.h"

int main(int argc, char** argv) {
  tw::tracker::testing::FakeTracker tracker;
  for (int i = 1; i < argc; i++) {
    auto id = tw::protocol::DeviceIDFromString(argv[i]);
    if (!id) {
      std::fprintf(stderr, "faketracker: %s: %s\n", argv[i], id.error().Text().c_str());
      return 2;
    }
    tracker.Know(*id);
  }
  std::cout << tracker.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
