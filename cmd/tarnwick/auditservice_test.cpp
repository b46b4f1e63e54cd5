/*
 * Checks the exact text of audit lines, the service running against an in-memory writer, and the
 * creation of the real file. The service tests run Serve on a second thread, wait for the
 * subscription before logging, and poll the writer before calling Stop, because stopping does not
 * drain queued events. MemWriter locks around its data since the service thread appends while the
 * test thread reads.
 */
#include "auditservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fs/testing.h"
#include "startup.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Keeps what is written; fails the writes it is told to.
class MemWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    // A failing write stores nothing, so a lost event leaves no partial line behind.
    if (failNext_ > 0) {
      failNext_--;
      return base::NewError("disk full");
    }
    data_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    failNext_ = n;
  }
  std::string Data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string d = Data();
    // The final line break adds no empty entry: "a\nb\n" yields "a" and "b", then at is 4 and the
    // loop ends. A tail without a line break still counts as a line.
    for (size_t at = 0; at < d.size();) {
      size_t nl = d.find('\n', at);
      if (nl == std::string::npos) nl = d.size();
      out.push_back(d.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int failNext_ = 0;
};

TEST(AuditLine, MembersInOrderAndHTMLCharactersEscapedEverywhere) {
  events::Event ev;
  ev.SubscriptionID = 3;
  ev.GlobalID = 41;
  // 1700000000 is 22:13:20 UTC; the zone of 3600 seconds shifts it to 23:13:20+01:00. The
  // 120000000 nanoseconds print as ".12" because trailing zeros are dropped.
  ev.Time = base::Time::Unix(1700000000, 120000000).In(base::Zone::Fixed(3600));
  ev.Type = events::kItemFinished;
  // nlohmann::json keeps object keys sorted, so the expected text has "<key>", "error", "item"
  // rather than the order given here.
  ev.Data = std::make_shared<const json>(
      json{{"item", "a<b>&c"}, {"<key>", {1, "&"}}, {"error", nullptr}});
  EXPECT_EQ(
      auditLine(ev),
      R"({"id":3,"globalID":41,"time":"2023-11-14T23:13:20.12+01:00","type":"ItemFinished",)"
      R"("data":{"\u003ckey\u003e":[1,"\u0026"],"error":null,"item":"a\u003cb\u003e\u0026c"}})"
      "\n");
  // Without Data the member is still written, as null, so a line has the same five members either
  // way.
  events::Event empty;
  empty.Type = events::kStartupComplete;
  empty.Time = base::Time::Unix(0).UTC();
  EXPECT_EQ(auditLine(empty),
            R"({"id":0,"globalID":0,"time":"1970-01-01T00:00:00Z","type":"StartupComplete",)"
            R"("data":null})"
            "\n");
}

// Posts until the service has written n lines (posts before its
// subscription are lost).
TEST(AuditService, WritesEveryEventOfEveryKindAsOneLine) {
  events::Logger bus;
  MemWriter w;
  auto svc = std::make_shared<auditService>(w, bus);
  std::thread t([&] { (void)svc->Serve({}); });
  svc->WaitForStart();

  std::vector<events::EventType> kinds;
  // Event types are single bits; this covers 1 << 0 up to 1 << 28, 29 kinds in all.
  for (int bit = 0; bit < 29; bit++) kinds.push_back(events::EventType(1 << bit));
  for (auto k : kinds) bus.Log(k, {{"kind", k.String()}});
  // Gives the service thread up to about 10 seconds (1000 rounds of 10 ms). On a timeout the size
  // assertion below fails instead of the test hanging.
  for (int i = 0; i < 1000 && w.Lines().size() < kinds.size(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  svc->Stop();
  svc->WaitForStop();
  t.join();

  auto lines = w.Lines();
  ASSERT_EQ(lines.size(), kinds.size());
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    json j = json::parse(lines[i]);
    std::vector<std::string> keys;
    // The order as written, not as parsed.
    size_t at = 0;
    // Each key must start after the one before. The first passes against at = 0 because "{" puts
    // "id" at position 1.
    for (const char* k : {"\"id\":", "\"globalID\":", "\"time\":", "\"type\":", "\"data\":"}) {
      size_t p = lines[i].find(k);
      ASSERT_NE(p, std::string::npos) << k;
      EXPECT_GT(p, at) << k;
      at = p;
    }
    // The bus is new and has one subscription, so both counters start at 1 and stay equal: the
    // event at index 0 has id 1.
    EXPECT_EQ(j["id"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(j["globalID"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(j["type"], kinds[i].String());
    EXPECT_EQ(j["data"]["kind"], kinds[i].String());
    EXPECT_TRUE(base::ParseRFC3339(j["time"].get<std::string>())) << j["time"];
  }
  EXPECT_THAT(w.Data(), HasSubstr("\"type\":\"LocalIndexUpdated\""));
  EXPECT_THAT(w.Data(), HasSubstr("\"type\":\"DownloadProgress\""));
}

TEST(AuditService, AFailedWriteLosesOnlyItsEvent) {
  events::Logger bus;
  MemWriter w;
  auditService svc(w, bus);
  std::thread t([&] { (void)svc.Serve({}); });
  svc.WaitForStart();
  // Set after the subscription and before the first Log, so the failure falls on the event with n
  // = 1.
  w.FailNext(1);
  bus.Log(events::kStateChanged, {{"n", 1}});
  bus.Log(events::kStateChanged, {{"n", 2}});
  // The first event never shows up, so a single line is enough to know that both were handled.
  for (int i = 0; i < 1000 && w.Lines().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  svc.Stop();
  t.join();
  svc.WaitForStop();
  auto lines = w.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["data"]["n"], 2);
  // The surviving line keeps id 2, so a reader of the file can tell from the gap that an event is
  // missing.
  EXPECT_EQ(json::parse(lines[0])["id"], 2);
}

TEST(AuditFile, IsCreatedExclusivelyForTheOwnerAlone) {
  fs::testutil::TempDir dir;
  const std::string path = dir.path() + "/audit-20240101-000000.log";
  auto f = createAuditFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string line = "x\n";
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the write succeeded.
  EXPECT_FALSE((*f)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), 2)));

  auto again = createAuditFile(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "open " + path + ": file exists");

  base::Supervisor root({.name = "main"});
  std::unique_ptr<fileWriter> file;
  auto svc = startAuditing(root, path, file);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().Text(), "Audit: open " + path + ": file exists");
  EXPECT_EQ(file, nullptr);
  // The old content proves that neither refused attempt emptied the file.
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");
}

}  // namespace
}  // namespace tw::tarnwick
