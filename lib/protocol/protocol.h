// A protocol connection: the block exchange protocol with one peer over an
// authenticated byte stream. The model core both uses it (Connection: send
// cluster configurations, indexes, block requests, download progress) and
// receives through it (Model: every message that arrives). The connection
// frames and compresses messages, enforces that a cluster configuration
// comes first, validates received names and records, matches responses to
// requests, serves the peer's requests on a bounded set of tasks, pings an
// idle link, gives up on a silent peer and closes exactly once.
//
// Threads per connection: a reader, a writer, a ping sender, a ping
// receiver and at most kMaxRequestsInFlight request tasks (a request that
// finds no task and cannot start one closes the connection). While the writer
// has nothing to do, a block request's frame is written on the requesting
// thread and a served block's on its request task, sparing the writer's
// wake-up. Connection operations are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::protocol {

extern const base::Error ErrClosed;      // "connection closed"
extern const base::Error ErrTimeout;     // "read timeout"
extern const base::Error ErrGeneric;     // "generic error": response code GENERIC
extern const base::Error ErrNoSuchFile;  // "no such file": response code NO_SUCH_FILE
extern const base::Error ErrInvalid;     // "file is invalid": response code INVALID_FILE

// A ping goes out when nothing was written for this long.
inline constexpr base::Duration PingSendInterval = base::Seconds(45);
// How often the silence of the peer is checked.
inline constexpr base::Duration PingReceiveInterval = base::Seconds(150);
// More silence than this closes the connection with ErrTimeout.
inline constexpr base::Duration ReceiveTimeout = base::Seconds(300);
// The largest block a peer may request (the largest block size); larger or
// negative sizes are answered INVALID_FILE without allocating.
inline constexpr int32_t kMaxRequestSize = 16 << 20;
// Requests served at once per connection; the reader waits for a free task
// beyond that, so a peer cannot make us hold more than this many blocks.
inline constexpr size_t kMaxRequestsInFlight = 16;

// A snapshot of one connection's traffic.
struct Statistics {
  base::Time At;
  int64_t InBytesTotal = 0;
  int64_t OutBytesTotal = 0;
};

class Connection;

// What a connection calls on its receiver, the model core. ClusterConfig,
// Index, IndexUpdate and DownloadProgress run one at a time on the reader
// task, in order of arrival; nothing more is read until they return. Request
// runs on a request task, several at once. Closed runs once, on the task
// that closed the connection. Folder and file names arrive as the peer sent
// them (the file names validated).
class Model {
 public:
  virtual ~Model() = default;

  virtual void Closed(Connection& conn, const base::Error& err) = 0;
  virtual void ClusterConfig(const DeviceID& id, protocol::ClusterConfig config) = 0;
  virtual void DownloadProgress(const DeviceID& id, const std::string& folder,
                                std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual void Index(const DeviceID& id, const std::string& folder,
                     std::vector<FileInfo> files) = 0;
  virtual void IndexUpdate(const DeviceID& id, const std::string& folder,
                           std::vector<FileInfo> files) = 0;
  // Fills buf (its length is the requested size) with the block, or returns
  // ErrNoSuchFile, ErrInvalid or ErrGeneric (any other error goes out as
  // GENERIC).
  virtual base::Error Request(const DeviceID& id, const std::string& folder,
                              const std::string& name, int64_t offset,
                              std::span<const uint8_t> hash, uint32_t weakHash, bool fromTemporary,
                              std::span<uint8_t> buf) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Whether the connection has closed; never blocks.
  virtual bool Closed() const = 0;
  // Queued for the peer; dropped silently once closed.
  virtual void ClusterConfig(protocol::ClusterConfig config) = 0;
  virtual void DownloadProgress(const std::string& folder,
                                std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual DeviceID ID() const = 0;
  // Queued for the peer with names in Unicode NFC; ErrClosed once closed.
  // Index and IndexUpdate messages never interleave.
  virtual base::Error Index(const std::string& folder, std::vector<FileInfo> files) = 0;
  virtual base::Error IndexUpdate(const std::string& folder, std::vector<FileInfo> files) = 0;
  virtual std::string Name() const = 0;
  // Requests one block and waits for the answer: its data, the error of its
  // response code, ErrClosed when the connection closes first, or ctx's
  // error when ctx ends first. A request given up that way is forgotten: its
  // answer, should it still come, is dropped like one nobody asked for. No
  // time limit of its own. A frame written on the calling thread (see above)
  // is not cut short by ctx: that write waits only while the peer reads
  // nothing and its send buffer is full, until the peer reads or the
  // connection closes.
  virtual base::Result<std::vector<uint8_t>> Request(const base::Context& ctx,
                                                     const std::string& folder,
                                                     const std::string& name, int64_t offset,
                                                     int32_t size, std::span<const uint8_t> hash,
                                                     uint32_t weakHash, bool fromTemporary) = 0;
  // The same, waiting until the answer comes or the connection closes.
  base::Result<std::vector<uint8_t>> Request(const std::string& folder, const std::string& name,
                                             int64_t offset, int32_t size,
                                             std::span<const uint8_t> hash, uint32_t weakHash,
                                             bool fromTemporary) {
    return Request(base::Background(), folder, name, offset, size, hash, weakHash, fromTemporary);
  }
  // Starts the reader, writer and ping tasks; messages queued before wait.
  // When the system has no thread for one of them, the connection closes
  // with that error, reported through Closed on the calling thread, which
  // must therefore hold none of the receiver's locks.
  virtual void Start() = 0;
  virtual protocol::Statistics Statistics() const = 0;
};

// A connection to device `id` over the stream halves r and w, which it
// borrows, like the receiver and the clock; all must outlive it. It never
// closes the stream: its owner closes the stream once Closed is reported,
// and only then destroys the connection (a reader blocked in a read leaves
// it only when the stream fails). Not to be destroyed from its own
// receiver's callbacks. Nothing runs until Start.
std::unique_ptr<Connection> NewConnection(const DeviceID& id, base::Reader& r, base::Writer& w,
                                          Model& receiver, std::string name,
                                          Compression compression, base::Clock& clock);

// Instead of Start, for the fuzzer: runs the reader on the calling thread
// until the connection closes, serving each request there as it arrives;
// no task starts, so no ping and no time-out. What other threads write
// while this one writes goes out before the next read. Reports Closed here.
void RunInline(Connection& conn);

}  // namespace tw::protocol
