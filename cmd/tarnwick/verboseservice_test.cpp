/*
 * Tests how events become log lines, first through formatEvent alone and then through a running
 * Serve. The formatting tests build events with fixed IDs and a fixed time, so even a full dump of
 * an event can be compared as text. The secret-folder test checks that the hash is in the line and
 * that the secret is not. The last test runs Serve on a second thread against a bus of its own,
 * and a mutex-guarded sink carries the lines back to the test thread.
 */
#include "verboseservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "foldersecret/secret.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an event whose envelope is the same every time, so that expected dumps can be written out
// as literals. Only the type and the data vary between calls.
events::Event event(events::EventType type, json data) {
  events::Event ev;
  ev.SubscriptionID = 7;
  ev.GlobalID = 9;
  // 1700000000 seconds and 5 nanoseconds print as 2023-11-14T22:13:20.000000005Z. The odd 5 shows
  // that a dump keeps all nine decimals, and UTC() keeps the text independent of the machine's
  // time zone.
  ev.Time = base::Time::Unix(1700000000, 5).UTC();
  ev.Type = type;
  ev.Data = std::make_shared<const json>(std::move(data));
  return ev;
}

// Compares whole lines, so a change of wording, quoting or spacing in formatEvent must be made
// here too. Some types have several rows, one for each form their data can take: a finished item
// reads "Success" both when its error is null and when the key is absent, and a connected device
// without address and type leaves those places blank.
TEST(FormatEvent, EveryKindOfTheTable) {
  const std::string dev = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
  // The scan rows fix the arithmetic: 50 of 200 gives 25%, 199 of 200 is 99.5% and is cut to 99%,
  // and a total of 0 gives 0% instead of a division by zero. The rate is in bytes, so 3 * 1048576
  // + 104858 reads 3.1 MiB/s. The summary row expects the empty text, the false value and
  // stateChanged to be left out. The saved configuration holds an API key that must not reach the
  // line.
  struct Row {
    events::EventType type;
    json data;
    // The exact line expected; an empty string means the event gets no line.
    std::string want;
  } rows[] = {
      {events::kStarting, {{"home", "/h/.config"}, {"myID", dev}}, "Starting up (/h/.config)"},
      {events::kStartupComplete, {{"myID", dev}}, "Startup complete"},
      {events::kDeviceDiscovered,
       {{"device", dev}, {"addrs", {"tcp://1.2.3.4:5", "relay://r"}}},
       "Discovered device " + dev + " at [tcp://1.2.3.4:5 relay://r]"},
      {events::kDeviceConnected,
       {{"id", dev}, {"addr", "1.2.3.4:5"}, {"type", "tcp-client"}, {"deviceName", "n"}},
       "Connected to device " + dev + " at 1.2.3.4:5 (type tcp-client)"},
      {events::kDeviceConnected, {{"id", dev}}, "Connected to device " + dev + " at  (type )"},
      {events::kDeviceDisconnected,
       {{"id", dev}, {"error", "EOF"}},
       "Disconnected from device " + dev},
      {events::kDeviceRejected,
       {{"device", dev}, {"address", "1.2.3.4:5"}, {"name", "x"}},
       "Rejected connection from device " + dev + " at 1.2.3.4:5"},
      {events::kDevicePaused, {{"device", dev}}, "Device " + dev + " was paused"},
      {events::kDeviceResumed, {{"device", dev}}, "Device " + dev + " was resumed"},
      {events::kLocalChangeDetected,
       {{"folder", "f1"}, {"action", "modified"}, {"type", "file"}, {"path", "a/b"}},
       "Local change detected in folder \"f1\": modified file a/b"},
      {events::kRemoteChangeDetected,
       {{"folder", "f1"}, {"action", "deleted"}, {"type", "dir"}, {"path", "c"}},
       "Remote change detected in folder \"f1\": deleted dir c"},
      {events::kLocalIndexUpdated, {{"folder", "f1"}, {"items", 3}}, ""},
      {events::kRemoteIndexUpdated,
       {{"device", dev}, {"folder", "f1"}, {"items", 12}},
       "Device " + dev + " sent an index update for \"f1\" with 12 items"},
      {events::kItemStarted,
       {{"folder", "f1"}, {"item", "a \"b\""}, {"action", "update"}, {"type", "file"}},
       R"(Started syncing "f1" / "a \"b\"" (update file))"},
      {events::kItemFinished,
       {{"folder", "f1"},
        {"item", "x"},
        {"action", "update"},
        {"type", "file"},
        {"error", nullptr}},
       R"(Finished syncing "f1" / "x" (update file): Success)"},
      {events::kItemFinished,
       {{"folder", "f1"}, {"item", "x"}, {"action", "delete"}, {"type", "dir"}},
       R"(Finished syncing "f1" / "x" (delete dir): Success)"},
      {events::kItemFinished,
       {{"folder", "f1"},
        {"item", "x"},
        {"action", "update"},
        {"type", "file"},
        {"error", "no space left on device"}},
       R"(Finished syncing "f1" / "x" (update file): no space left on device)"},
      {events::kStateChanged,
       {{"folder", "f1"}, {"from", "idle"}, {"to", "scanning"}},
       "Folder \"f1\" is now scanning"},
      {events::kFolderRejected,
       {{"folder", "f9"}, {"device", dev}, {"folderLabel", "L"}},
       "Rejected unshared folder \"f9\" from device " + dev},
      {events::kConfigSaved,
       {{"version", 28}, {"gui", {{"apiKey", "secret-key"}}}},
       "Configuration was saved"},
      {events::kDownloadProgress, {{"f1", {{"a", {{"bytesDone", 1}}}}}}, ""},
      {events::kFolderSummary,
       {{"folder", "f1"},
        {"summary",
         {{"globalFiles", 3},
          {"state", "idle"},
          {"invalid", ""},
          {"ignorePatterns", false},
          {"stateChanged", "2024-01-01T00:00:00Z"}}}},
       "Summary for folder \"f1\" is map[globalFiles:3 state:idle]"},
      {events::kFolderCompletion,
       {{"folder", "f1"}, {"device", dev}, {"completion", 95.5}},
       "Completion for folder \"f1\" on device " + dev + " is 95.5%"},
      {events::kFolderCompletion,
       {{"folder", "f1"}, {"device", dev}, {"completion", 100.0}},
       "Completion for folder \"f1\" on device " + dev + " is 100%"},
      {events::kFolderScanProgress,
       {{"folder", "f1"}, {"current", 50}, {"total", 200}, {"rate", 3 * 1048576.0 + 104858}},
       "Scanning folder \"f1\", 25% done (3.1 MiB/s)"},
      {events::kFolderScanProgress,
       {{"folder", "f1"}, {"current", 50}, {"total", 0}, {"rate", 0.0}},
       "Scanning folder \"f1\", 0% done (0.0 MiB/s)"},
      {events::kFolderScanProgress,
       {{"folder", "f1"}, {"current", 199}, {"total", 200}, {"rate", 1048576.0}},
       "Scanning folder \"f1\", 99% done (1.0 MiB/s)"},
      {events::kFolderPaused, {{"id", "f1"}, {"label", "Photos"}}, "Folder f1 (Photos) was paused"},
      {events::kFolderResumed,
       {{"id", "f1"}, {"label", "Photos"}},
       "Folder f1 (Photos) was resumed"},
      {events::kListenAddressesChanged,
       {{"address", "tcp://0.0.0.0:22000"},
        {"lan", {"tcp://10.0.0.2:22000"}},
        {"wan", json::array()}},
       "Listen address tcp://0.0.0.0:22000 resolution has changed: lan addresses: "
       "[tcp://10.0.0.2:22000] wan addresses: []"},
      {events::kLoginAttempt,
       {{"username", "admin"}, {"success", true}},
       "Login successful for username admin."},
      {events::kLoginAttempt,
       {{"username", "admin"}, {"success", false}},
       "Login failed for username admin."},
      {events::kRemoteDownloadProgress,
       {{"device", dev}, {"folder", "f1"}, {"state", {{"a", 2}}}},
       "RemoteDownloadProgress events.Event{SubscriptionID:7, GlobalID:9, "
       "Time:2023-11-14T22:13:20.000000005Z, Type:RemoteDownloadProgress, Data:{\"device\":\"" +
           dev + "\",\"folder\":\"f1\",\"state\":{\"a\":2}}}"},
      {events::kFolderErrors,
       {{"folder", "f1"}, {"errors", json::array()}},
       "FolderErrors events.Event{SubscriptionID:7, GlobalID:9, "
       "Time:2023-11-14T22:13:20.000000005Z, Type:FolderErrors, "
       "Data:{\"errors\":[],\"folder\":\"f1\"}}"},
  };
  verboseService svc;
  for (const auto& r : rows) {
    // Several rows share a type, so the trace adds the data to tell which one failed.
    SCOPED_TRACE(r.type.String() + " " + r.data.dump());
    EXPECT_EQ(svc.formatEvent(event(r.type, r.data)), r.want);
  }
}

// Covers the fallback: an event is written out whole when its type has no sentence of its own, or
// when its data is not the object the sentence needs.
TEST(FormatEvent, TrackerEventsAndDataOfAnotherFormAreDumped) {
  verboseService svc;
  for (auto type : {events::kTrackerDeviceDiscovered, events::kTrackerDeviceRemoved}) {
    std::string line = svc.formatEvent(event(type, {{"device", "D"}}));
    EXPECT_TRUE(line.starts_with(type.String() + " events.Event{")) << line;
    EXPECT_THAT(line, HasSubstr("Data:{\"device\":\"D\"}")) << line;
  }
  // StateChanged normally reads "Folder ... is now ...", but with a plain string as data there are
  // no fields to take, so the same type falls back to the dump.
  std::string line = svc.formatEvent(event(events::kStateChanged, "not a map"));
  EXPECT_EQ(line,
            "StateChanged events.Event{SubscriptionID:7, GlobalID:9, "
            "Time:2023-11-14T22:13:20.000000005Z, Type:StateChanged, Data:\"not a map\"}");
}

// Puts a freshly made secret where each type carries its folder, under "folder" or "id", and for
// dumped events also inside an array and as an object key. Most rows leave out other fields, since
// only the folder's name is checked.
TEST(FormatEvent, SecretFoldersAreNamedByTheirHash) {
  auto key = foldersecret::NewSecretKey();
  const std::string secret = key->String();
  const std::string hash = key->Hash();
  // Were the two texts equal, the two checks in the loop below would contradict each other, so the
  // test stops here.
  ASSERT_NE(secret, hash);
  struct Row {
    events::EventType type;
    json data;
  } rows[] = {
      {events::kLocalChangeDetected, {{"folder", secret}, {"path", "a"}}},
      {events::kRemoteChangeDetected, {{"folder", secret}, {"path", "a"}}},
      {events::kRemoteIndexUpdated, {{"folder", secret}, {"items", 1}}},
      {events::kItemStarted, {{"folder", secret}, {"item", "a"}}},
      {events::kItemFinished, {{"folder", secret}, {"item", "a"}}},
      {events::kStateChanged, {{"folder", secret}, {"to", "idle"}}},
      {events::kFolderRejected, {{"folder", secret}}},
      {events::kFolderSummary, {{"folder", secret}, {"summary", json::object()}}},
      {events::kFolderCompletion, {{"folder", secret}, {"completion", 1}}},
      {events::kFolderScanProgress, {{"folder", secret}, {"total", 1}}},
      {events::kFolderPaused, {{"id", secret}, {"label", "L"}}},
      {events::kFolderResumed, {{"id", secret}, {"label", "L"}}},
      {events::kRemoteDownloadProgress, {{"folder", secret}, {"state", json::object()}}},
      {events::kFolderErrors, {{"folder", secret}, {"errors", json::array()}}},
      // Dumped events: a secret anywhere in the data.
      {events::kTrackerDeviceDiscovered, {{"device", "D"}, {"folders", {"f1", secret}}}},
      {events::kTrackerDeviceRemoved, {{"byFolder", {{secret, "D"}}}}},
  };
  // One service handles all rows and the secret is the same in each, so only the very first call
  // meets it for the first time.
  verboseService svc;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type.String());
    for (int twice = 0; twice < 2; twice++) {  // the second from the cache
      std::string line = svc.formatEvent(event(r.type, r.data));
      // Needed beside the next check, which a line that left the folder out altogether would also
      // pass.
      EXPECT_THAT(line, HasSubstr(hash));
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
  // Only folders are translated: a plain folder keeps its ID.
  EXPECT_EQ(svc.formatEvent(event(events::kStateChanged, {{"folder", "plain"}, {"to", "idle"}})),
            "Folder \"plain\" is now idle");
}

// Collects the lines the service logs.
class LineSink {
 public:
  // The returned function keeps a pointer to this object, so the LineSink must outlive any service
  // that holds it.
  verboseService::Sink sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while the service's thread goes
  // on appending.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits (at most 10 s) until n lines came.
  bool waitFor(size_t n) {
    for (int i = 0; i < 1000; i++) {
      // More than n lines also count, as a caller that posts an event repeatedly cannot know how
      // many lines will come.
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Guards lines_, which the thread in Serve appends to while the test thread reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs Serve three times on one service: the first two runs end by cancelling their context, the
// last by Stop. Stop closes a channel belonging to the service itself, not to one run, so it comes
// last.
TEST(VerboseService, LogsEachEventWithALineAndServesAgainAfterReturning) {
  events::Logger bus;
  LineSink sink;
  // Declared after the bus and the sink, and so destroyed before them; it uses both by reference.
  verboseService svc(bus, sink.sink());
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    // Each run needs a new context, because the one before it has been cancelled.
    auto [ctx, cancel] = base::WithCancel({});
    // The thread gets its own copy of the context and uses the service by reference, which the
    // join at the end of each run makes possible.
    std::thread t([&, ctx = ctx] { (void)svc.Serve(ctx); });
    // Raised by the first run; later runs find it raised and leave it so.
    svc.WaitForStart();
    // Nothing tells when a later run has subscribed, and a post before that
    // is lost to it: post until a line comes.
    const size_t before = sink.lines().size();
    for (int i = 0; i < 1000 && sink.lines().size() == before; i++) {
      // This type gets no line, so only the StartupComplete after it can end the loop; a line for
      // it would fail the check at the end.
      bus.Log(events::kLocalIndexUpdated, {{"folder", "f"}});
      bus.Log(events::kStartupComplete, {{"myID", "x"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bus.Log(events::kDownloadProgress, json::object());
    bus.Log(events::kConfigSaved, {{"version", 28}});
    ASSERT_TRUE(sink.waitFor(before + 2));
    if (run < 2) {
      cancel();  // the supervisor's way: Serve returns and may run again
    } else {
      svc.Stop();
    }
    // Returns only once Serve has, which shows that the cancel or Stop took effect. It must also
    // come before the thread object goes out of scope, since destroying a joinable std::thread
    // ends the process.
    t.join();
    // For the first two runs this is a second call; for the last, ended by Stop, it is the one
    // that cancels the context.
    cancel();
  }
  // All the threads have been joined, so nothing appends any more and this copy is final.
  auto lines = sink.lines();
  EXPECT_EQ(lines.back(), "Configuration was saved");
  // How many StartupComplete lines there are depends on timing, so the loop checks which lines
  // came and not their number.
  for (const auto& line : lines) {
    EXPECT_TRUE(line == "Startup complete" || line == "Configuration was saved") << line;
  }
}

}  // namespace
}  // namespace tw::tarnwick
