/*
 * Runs the custom finder against real files in a temporary directory, with a fake clock and a
 * resolver that accepts only numeric hosts. A test writes the file, starts the finder and then
 * moves the clock; the reader thread reacts on its own, so the fixture polls the count of finished
 * readings before anything is checked. Warnings are gathered by one process-wide log handler and
 * emptied between checks. Expected addresses are compared through Lookup, and in the address table
 * also through parseLine directly.
 */
#include "discover/custom.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "discover/custom_internal.h"
#include "discover/debug.h"
#include "net/addr.h"

namespace tw::discover {
namespace {

const protocol::DeviceID kMe = protocol::NewDeviceID(std::vector<uint8_t>{0});
const protocol::DeviceID kA = protocol::NewDeviceID(std::vector<uint8_t>{1});
const protocol::DeviceID kB = protocol::NewDeviceID(std::vector<uint8_t>{2});

// The warnings of the "discover" facility, from the first test on.
class warnings {
 public:
  // Built on the first call and never deleted, because the log handler keeps the pointer for the
  // rest of the process.
  static warnings& Get() {
    static warnings* w = [] {
      auto* w = new warnings;
      l().AddHandler(logger::LogLevel::kWarn, [w](logger::LogLevel, const std::string& line) {
        std::lock_guard lk(w->mu_);
        w->lines_.push_back(line);
      });
      return w;
    }();
    return *w;
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    // Hands over the lines and leaves the list empty, so the next call shows only newer warnings.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Resolves numeric hosts only: no test reaches a name service.
std::optional<TCPAddr> numericResolve(const std::string& hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp || hp->second.empty()) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The whole port must be a number: "7x" is refused, and so are service names such as "http".
  if (ec != std::errc() || end != hp->second.data() + hp->second.size()) return std::nullopt;
  TCPAddr a{.port = port};
  if (!hp->first.empty()) {
    a.ip = net::ParseIP(hp->first);
    if (!a.ip) return std::nullopt;
  }
  return a;
}

class CustomTest : public ::testing::Test {
 protected:
  CustomTest() {
    // Drops warnings left by earlier tests, since the collector is shared; this call also installs
    // the handler before the first finder exists.
    warnings::Get().Take();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-custom-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    file_ = dir_ + "/discovery";
  }
  ~CustomTest() override {
    // Destroying the finder joins its reader thread, so nothing reads the directory while it is
    // removed or uses the clock after it is gone.
    finder_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  void Start() {
    auto f = NewCustom(kMe, file_, {.clock = &clock_, .resolve = numericResolve});
    ASSERT_TRUE(f);
    finder_ = std::static_pointer_cast<customClient>(*f);
    // After the first reading the ticker is known to be on the fake clock, so a later Advance
    // cannot come too early for it.
    WaitReadings(1);
  }
  void WaitReadings(int n) {
    // Polls in real time, up to 5000 sleeps of 1 ms. The exact comparison afterwards also catches
    // a reading too many.
    for (int i = 0; i < 5000 && finder_->Readings() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(finder_->Readings(), n);
  }
  // The next reading, 30 s on.
  void Tick() {
    // The count is taken before the clock moves; taken later, it might already include the new
    // reading.
    int n = finder_->Readings();
    clock_.Advance(kCustomReadInterval);
    WaitReadings(n + 1);
  }
  std::vector<std::string> Lookup(const protocol::DeviceID& d) {
    auto got = finder_->Lookup(d);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<std::string>{};
  }

  base::FakeClock clock_;
  std::string dir_;
  std::string file_;
  std::shared_ptr<customClient> finder_;
};

using Addrs = std::vector<std::string>;

TEST_F(CustomTest, AddressTable) {
  struct Case {
    std::string field;
    Addrs want;
    bool warned;
  };
  const Case cases[] = {
      {"192.0.2.5", {"tcp://192.0.2.5:22330"}, false},
      {"192.0.2.5:0", {"tcp://192.0.2.5:22330"}, false},
      {"[2001:db8::1]:22001", {"tcp://[2001:db8::1]:22001"}, false},
      {"tcp://198.51.100.7:22330", {"tcp://198.51.100.7:22330"}, false},
      // A path: warned and skipped, the other addresses kept.
      {"tcp://198.51.100.7:22330/x,192.0.2.5", {"tcp://192.0.2.5:22330"}, true},
      // Taken when parsed, dropped when registered (no port).
      {"tcp://198.51.100.7", {}, false},
  };
  std::string text;
  for (const auto& c : cases) {
    // This client is never started, so only parseLine runs and any warning comes from it alone.
    auto def = customClient(kMe, file_, {.clock = &clock_, .resolve = numericResolve})
                   .parseLine(kA.String() + " " + c.field + "\n");
    ASSERT_TRUE(def) << c.field << ": " << def.error().Text();
    EXPECT_EQ(def->device, kA);
    // Emptied here so that the count after the finder's run covers only that one reading.
    auto w = warnings::Get().Take();
    EXPECT_EQ(!w.empty(), c.warned) << c.field;
    if (c.warned) {
      EXPECT_EQ(w[0], "Custom Discovery malformed line " + kA.String() + " " + c.field);
    }

    // The tab and the third field show that any blank space separates fields and that the rest of
    // the line is ignored.
    Write(kA.String() + "\t" + c.field + "  ignored\n");
    Start();
    EXPECT_EQ(Lookup(kA), c.want) << c.field;
    finder_.reset();
    EXPECT_EQ(warnings::Get().Take().size(), c.warned ? 1u : 0u) << c.field;
  }
  // The table's last row ends with no addresses; this shows that parsing kept the address, so
  // registering is what dropped it.
  auto parsed = customClient(kMe, file_, {.clock = &clock_, .resolve = numericResolve})
                    .parseLine(kA.String() + " tcp://198.51.100.7\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->addresses, Addrs{"tcp://198.51.100.7"});
}

TEST_F(CustomTest, BadLinesAreWarnedAtEveryReadingAndCommentsSkipped) {
  // Three of the five lines are malformed: the ID without addresses, the empty line, and "  #x",
  // whose "#" is not in the first column and which has only one field.
  Write("# a comment\n" + kA.String() + "\n\n  #x\n" + kB.String() + " 192.0.2.9\n");
  Start();
  const std::string malformed = "parse custom discovery error:malformed define., line:";
  auto first = warnings::Get().Take();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], malformed + kA.String());
  EXPECT_EQ(first[1], "parse custom discovery error:malformed define., line:");
  EXPECT_EQ(first[2], malformed + "  #x");
  EXPECT_EQ(Lookup(kB), Addrs{"tcp://192.0.2.9:22330"});
  EXPECT_EQ(Lookup(kA), Addrs{});
  Tick();
  // The file has not changed, so the second reading gives the same three warnings in the same
  // order.
  EXPECT_EQ(warnings::Get().Take(), first);
  // A first field that is no device ID.
  Write("XYZ 192.0.2.9\n");
  Tick();
  auto bad = warnings::Get().Take();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0],
            "parse custom discovery error:" + protocol::DeviceIDFromString("XYZ").error().Text() +
                ", line:XYZ 192.0.2.9");
  EXPECT_FALSE(finder_->Error());
}

TEST_F(CustomTest, LastLineWithoutLineFeedCountsFromSixteenCharacters) {
  // "<id> 192.0.2.5" is long enough; a 15-character tail is cut before parsing.
  const std::string id = kA.String();
  Write(kB.String() + " 192.0.2.9\n" + id + " 192.0.2.5");
  Start();
  EXPECT_EQ(Lookup(kA), Addrs{"tcp://192.0.2.5:22330"});
  // The tail has a single field and would be warned about if parsed, so the absence of warnings
  // proves it was cut.
  Write(kB.String() + " 192.0.2.9\n" + std::string(15, 'x'));
  warnings::Get().Take();
  Tick();
  EXPECT_TRUE(warnings::Get().Take().empty()) << "a 15-character tail is not read";
  Write(kB.String() + " 192.0.2.9\n" + std::string(16, 'x'));
  Tick();
  EXPECT_EQ(warnings::Get().Take().size(), 1u) << "a 16-character tail is read";
}

TEST_F(CustomTest, DeviceOnTwoLinesKeepsTheSecond) {
  Write(kA.String() + " 192.0.2.1\n" + kA.String() + " 192.0.2.2,192.0.2.3:7\n");
  Start();
  EXPECT_EQ(Lookup(kA), (Addrs{"tcp://192.0.2.2:22330", "tcp://192.0.2.3:7"}));
}

TEST_F(CustomTest, MissingFileIsSilentUntilWritten) {
  Start();
  EXPECT_TRUE(warnings::Get().Take().empty());
  EXPECT_EQ(Lookup(kA), Addrs{});
  Write(kA.String() + " 192.0.2.1\n");
  // The file now lists the device, but Lookup sees only the cache, which the next tick fills.
  EXPECT_EQ(Lookup(kA), Addrs{}) << "not before the next reading";
  Tick();
  EXPECT_EQ(Lookup(kA), Addrs{"tcp://192.0.2.1:22330"});
  EXPECT_FALSE(finder_->Error());
}

TEST_F(CustomTest, RemovedDeviceIsAnsweredFor90SecondsAfterItsLastReading) {
  Write(kA.String() + " 192.0.2.1\n");
  Start();
  Write("");
  Tick();  // 30 s: the reading no longer lists it
  // The clock goes from 30 s to 89 s and passes the tick at 60 s, which makes the third reading.
  // The entry still carries the time of the first reading, 0 s.
  clock_.Advance(base::Seconds(59));
  WaitReadings(3);                                        // at 60 s
  EXPECT_EQ(Lookup(kA), Addrs{"tcp://192.0.2.1:22330"});  // 89 s after
  // From 89 s to 90 s: the fourth reading happens, and the entry's age is no longer below the
  // lifetime.
  clock_.Advance(base::Seconds(1));
  WaitReadings(4);                 // at 90 s
  EXPECT_EQ(Lookup(kA), Addrs{});  // 90 s after
  auto cache = finder_->Cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->count(kA), 1u) << "the cache view keeps it";
}

}  // namespace
}  // namespace tw::discover
