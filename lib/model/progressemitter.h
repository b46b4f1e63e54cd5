// ProgressEmitter: the registry of the files being pulled right now and its
// two outlets. On a timer it posts their progress as the "DownloadProgress"
// event for the GUI, and tells the devices subscribed to a folder's
// temporary index which blocks already sit in our temporary files, so they
// can fetch those before the file is complete. Made once by the model and
// served on a thread of the model's; follows the configuration as a
// Committer. Borrows the clock and the event bus, which must outlive it.
// Safe from any thread; its lock is always taken before a puller state's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/supervisor.h"
#include "base/taskpool.h"
#include "config/wrapper.h"
#include "events/events.h"
#include "model/pullerstate.h"
#include "model/sentdownloadstate.h"
#include "model/tempindexconnection.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::model {

class ProgressEmitter final : public config::Committer, public base::Service {
 public:
  // Threads that hand messages to connections. One connection's messages go
  // out one after another on one thread, so a connection that does not take
  // them holds one thread and delays nobody else.
  static constexpr size_t kSendWorkers = 4;
  // Send tasks waiting for a thread; beyond that a send task that runs out
  // of work takes the waiting connection over, so nothing is lost.
  static constexpr size_t kSendQueue = 64;

  // Use NewProgressEmitter, which also applies and follows the configuration.
  ProgressEmitter(base::Clock& clock, events::Logger& bus);
  // Waits for the sends under way. Serve must have returned.
  ~ProgressEmitter() override;
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // Ticks until the context ends or Stop; the first tick comes 1 ms after
  // construction. Serving twice at once is a bug.
  base::Error Serve(const base::Context& ctx) override;
  // Makes Serve return and waits for it; returns at once when not serving.
  void Stop() override;
  // "ProgressEmitter@0x…".
  std::string String() const override;

  // Every configuration is accepted.
  base::Error VerifyConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) override;
  // Takes the interval (at least 1 s) and the announcement threshold; the
  // running timer keeps its deadline. Never needs a restart.
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // Adds a file being pulled, replacing one of the same folder and name.
  void Register(std::shared_ptr<PullerState> state);
  // Removes the entry of the state's folder and name.
  void Deregister(const PullerState& state);
  // The bytes already done of the folder's files being pulled.
  int64_t BytesCompleted(const std::string& folder);

  // Subscribes the connection to the temporary indexes of the folders (by
  // local ID); a folder it is already subscribed to keeps one entry.
  void temporaryIndexSubscribe(std::shared_ptr<TempIndexConnection> conn,
                               const std::vector<std::string>& folders);
  // Ends every subscription of the connection (compared by identity) and
  // drops its messages not yet handed over.
  void temporaryIndexUnsubscribe(const TempIndexConnection& conn);

  // For tests: ticks finished so far; waits (in real time, at most limit)
  // until n ticks have finished, or until no message waits or is being
  // handed to a connection.
  uint64_t ticksForTest();
  bool waitTicksForTest(uint64_t n, base::Duration limit = base::Seconds(10));
  bool waitSendsIdleForTest(base::Duration limit = base::Seconds(10));

 private:
  struct subscription {
    std::string wireName;  // what messages call the folder
    std::vector<std::shared_ptr<TempIndexConnection>> conns;
  };
  // The folders whose progress is due to one connection, handed over in
  // order by one send task. A folder waits at most once: its update is made
  // when the send task takes it, from the newest state, so a connection
  // that stops reading holds one entry per subscribed folder, however many
  // ticks pass. An outbox exists while a send task owns it, or waits in
  // starved_ for one; the owner drops it once it is empty.
  struct outbox {
    std::shared_ptr<TempIndexConnection> conn;
    protocol::DeviceID device;
    std::deque<std::string> folders;
  };
  using outboxMap = std::unordered_map<const TempIndexConnection*, outbox>;

  void tick(base::Time& lastUpdate, size_t& lastCount);
  nlohmann::json downloadProgressEventLocked();
  // Fills the outboxes; returns the connections that need a send task.
  std::vector<const TempIndexConnection*> sendDownloadProgressMessagesLocked();
  // The next message of the outbox's connection: the updates of its first
  // waiting folder that has any. False when none has.
  bool nextMessageLocked(outbox& box, protocol::DownloadProgress& msg);
  std::vector<const PullerState*> announceableLocked(const std::string& folder);
  void startSends(const std::vector<const TempIndexConnection*>& conns);
  void drain(const TempIndexConnection* conn);

  // Set at construction.
  base::Clock& clock_;
  events::Logger& bus_;
  base::Context stopped_;
  std::function<void()> raiseStop_;

  sync::Mutex mut_;
  std::condition_variable_any cv_;  // with mut_: a tick ended, or the outboxes emptied
  // Guarded by mut_.
  // Folder ID -> file name -> state.
  std::map<std::string, std::map<std::string, std::shared_ptr<PullerState>>> registry_;
  size_t registered_ = 0;
  base::Duration interval_ = base::Seconds(1);
  int minBlocks_ = 0;
  std::unordered_map<protocol::DeviceID, sentDownloadState> sentDownloadStates_;
  std::map<std::string, subscription> connections_;  // folder ID -> subscribers
  outboxMap outboxes_;
  // Outboxes that found no room in the pool, for the next free send task.
  std::deque<const TempIndexConnection*> starved_;
  size_t sendTasks_ = 0;  // submitted and not yet ended
  base::Timer timer_;
  bool serving_ = false;
  uint64_t ticks_ = 0;

  base::TaskPool pool_{kSendWorkers, kSendQueue};
};

// Makes the emitter, applies the current configuration to it and subscribes
// it to configuration changes.
std::shared_ptr<ProgressEmitter> NewProgressEmitter(config::Wrapper& cfg,
                                                    base::Clock& clock = base::RealClock(),
                                                    events::Logger& bus = events::Default());

}  // namespace tw::model
