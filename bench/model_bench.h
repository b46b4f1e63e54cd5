// Shared by the model's benchmarks: a temporary directory removed at exit,
// and a model over a fresh index database and configuration with one
// folder, fake runners and a tracker that does nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"
#include "events/events.h"
#include "model/fake_runner.h"
#include "model/model.h"
#include "modelview/tracker.h"

namespace tw::bench {

// Ties each benchmark's surroundings to object lifetimes: a directory lasts as long as its object,
// and the model fixture keeps its database and configuration file in one. The fixture's
// constructor opens the database, describes peer and folder, wraps that configuration, and only
// then creates the model, which works on the members made before it. Folder setup and start come
// last.
class benchDir {
 public:
  benchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tw-bench-XXXXXX";
    // mkdtemp replaces the six X's in tmpl itself, so tmpl holds the real name only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~benchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory when it goes, while the other object still uses it.
  benchDir(const benchDir&) = delete;
  benchDir& operator=(const benchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class nullTracker final : public modelview::TrackerService {
 public:
  void SetModel(modelview::TrackerModel*) override {}
  void AddTrackerFolder(const config::FolderConfiguration&) override {}
  void RemoveTrackerFolder(const config::FolderConfiguration&) override {}
  base::Error SetupFolderDevice(const config::FolderConfiguration&, const protocol::DeviceID&,
                                const std::string&) override {
    return {};
  }
  void KeepFolderDevice(const std::string&, const protocol::DeviceID&) override {}
  void NoKeepFolderDevice(const std::string&, const protocol::DeviceID&) override {}
};

// Equal bytes give equal IDs. The fixture takes 0x11 for itself, so a peer needs another value.
inline protocol::DeviceID benchDevice(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// A started model holding folder "f1" at folderPath, shared with peer, with
// its index in a directory of its own.
class benchModel {
 public:
  benchModel(const std::string& folderPath, const protocol::DeviceID& peer) {
    auto me = benchDevice(0x11);
    db_ = std::move(*db::Open(dbDir_.path() + "/index"));
    auto cfg = config::New(me);
    config::DeviceConfiguration pc;
    pc.DeviceID = peer;
    cfg.Devices->push_back(pc);
    auto f = config::NewFolderConfiguration(me, "f1", "", fs::FilesystemTypeBasic, folderPath);
    f.Devices->push_back({peer, {}});
    cfg.Folders->push_back(f);
    wrapper_ = config::Wrap(dbDir_.path() + "/config.bin", cfg, bus_);
    model_ = model::NewModel(*wrapper_, me, "tarnwick", "v1.0.0", *db_, {}, tracker_,
                             {.factories = runners_.Table(), .bus = &bus_});
    model_->AddFolder(f);
    model_->StartFolder("f1");
  }
  ~benchModel() {
    // Needs the model pointer, so it comes before the reset.
    wrapper_->Unsubscribe(model_);
    model_.reset();
  }
  benchModel(const benchModel&) = delete;
  benchModel& operator=(const benchModel&) = delete;

  model::Model& operator*() { return *model_; }
  model::Model* operator->() { return model_.get(); }

 private:
  // Declared first and so destroyed last, after the database inside it has closed.
  benchDir dbDir_;
  events::Logger bus_;
  nullTracker tracker_;
  model::testing::FakeRunnerFactory runners_;
  std::unique_ptr<db::Instance> db_;
  std::unique_ptr<config::Wrapper> wrapper_;
  std::shared_ptr<model::Model> model_;
};

}  // namespace tw::bench
