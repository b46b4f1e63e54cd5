// Index senders: for every folder a connected device shares, one task keeps
// that device told of this device's own records of the folder. It sends
// everything above its start sequence, then follows local changes ("
// LocalIndexUpdated") and sends each batch of changed records. Started by
// the cluster-configuration handler, one per connection and shared folder,
// on a thread of the model's; ended by its stop signal (raised by the next
// cluster configuration or the connection's end), a closed connection or a
// failed send. Holds no model lock; reads the folder's FileSet, which it
// shares. Internal to the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "db/set.h"
#include "events/events.h"
#include "model/stopsignal.h"
#include "modelview/connection.h"

namespace tw::model {

// A batch is sent once it holds this many records ...
inline constexpr size_t kIndexBatchRecords = 1000;
// ... or more than this many encoded bytes, when the next record comes.
inline constexpr int64_t kIndexBatchBytes = 256000;
// The longest wait for a change before the sequences are compared again.
inline constexpr base::Duration kIndexSenderMaxWait = base::Minutes(1);
// The pause after each cycle that sent, merging bursts of local changes.
inline constexpr base::Duration kIndexSenderPause = base::Milliseconds(250);

struct indexSender {
  std::shared_ptr<modelview::Connection> conn;
  // The folder's wire name: what messages and log lines call it.
  std::string folder;
  std::shared_ptr<db::FileSet> files;
  // The local sequence up to which the peer holds our records; 0 for none
  // (a full index is due).
  int64_t startSequence = 0;
  // Leave symbolic links out (a peer too old to take them).
  bool dropSymlinks = false;
  stopSignal stop;
  // Raised once a cluster configuration of ours listing the folder went out
  // on the connection; nothing is sent before, since the peer takes our
  // index only after it has seen our index ID.
  stopSignal ready;
  events::Logger* bus = nullptr;
  base::Clock* clock = nullptr;
};

// The sender task's body; returns when the sender ends.
void sendIndexes(const indexSender& s);

struct sendResult {
  int64_t sent = 0;  // the sequence of the last record looked at
  base::Error err;
};

// Sends every local record whose sequence is above `from`, in batches:
// with from 0 the first as Index (an empty one when there is nothing),
// every other as IndexUpdate. On a failed send, `from` and the error.
sendResult sendIndexTo(int64_t from, modelview::Connection& conn, const std::string& folder,
                       db::FileSet& files, bool dropSymlinks);

}  // namespace tw::model
