// The event bus: notices of what happened (a device connected, a folder
// changed state, the configuration was saved) go from the components that
// post them to those that follow them. One process-wide bus, Default().
// Subscribers pick kinds by mask and receive on a queue of 64; a poster waits
// at most 15 ms for each subscriber, so a slow subscriber loses events
// instead of stalling the system. A buffered subscription keeps a ring of
// recent events that the REST API reads by event ID.
// Event data are nlohmann::json values; only the forward declaration is
// needed here, posters and readers include <nlohmann/json.hpp> themselves.
// Every operation is safe from any thread unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "sync/sync.h"

namespace tw::events {

extern const base::Error ErrTimeout;  // "timeout"
extern const base::Error ErrClosed;   // "closed"

// A set of event kinds, one bit each.
class EventType {
 public:
  constexpr EventType() = default;
  constexpr explicit EventType(int32_t bits) : bits_(bits) {}
  constexpr int32_t Bits() const { return bits_; }

  // The kind's name; "Unknown" for 0, for several kinds at once and for
  // bits that name no kind.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads a JSON string through UnmarshalEventType (an unknown name gives 0
  // and no error); any other JSON value, or no JSON at all, is an error.
  base::Error UnmarshalJSON(std::string_view data);

  constexpr EventType operator|(EventType o) const { return EventType(bits_ | o.bits_); }
  constexpr EventType operator&(EventType o) const { return EventType(bits_ & o.bits_); }
  // True when the set is not empty.
  constexpr explicit operator bool() const { return bits_ != 0; }
  constexpr bool operator==(const EventType&) const = default;

 private:
  int32_t bits_ = 0;
};

inline constexpr EventType kStarting{0x1};
inline constexpr EventType kStartupComplete{0x2};
inline constexpr EventType kDeviceDiscovered{0x4};
inline constexpr EventType kDeviceConnected{0x8};
inline constexpr EventType kDeviceDisconnected{0x10};
inline constexpr EventType kDeviceRejected{0x20};
inline constexpr EventType kDevicePaused{0x40};
inline constexpr EventType kDeviceResumed{0x80};
inline constexpr EventType kLocalChangeDetected{0x100};
inline constexpr EventType kRemoteChangeDetected{0x200};
inline constexpr EventType kLocalIndexUpdated{0x400};
inline constexpr EventType kRemoteIndexUpdated{0x800};
inline constexpr EventType kItemStarted{0x1000};
inline constexpr EventType kItemFinished{0x2000};
inline constexpr EventType kStateChanged{0x4000};
inline constexpr EventType kFolderRejected{0x8000};
inline constexpr EventType kConfigSaved{0x10000};
inline constexpr EventType kDownloadProgress{0x20000};
inline constexpr EventType kRemoteDownloadProgress{0x40000};
inline constexpr EventType kFolderSummary{0x80000};
inline constexpr EventType kFolderCompletion{0x100000};
inline constexpr EventType kFolderErrors{0x200000};
inline constexpr EventType kFolderScanProgress{0x400000};
inline constexpr EventType kFolderPaused{0x800000};
inline constexpr EventType kFolderResumed{0x1000000};
inline constexpr EventType kListenAddressesChanged{0x2000000};
inline constexpr EventType kLoginAttempt{0x4000000};
inline constexpr EventType kTrackerDeviceDiscovered{0x8000000};
inline constexpr EventType kTrackerDeviceRemoved{0x10000000};
inline constexpr EventType kAllEvents{0x1FFFFFFF};

// The kind of the given name (exact, case-sensitive), or 0.
EventType UnmarshalEventType(std::string_view name);

// One posted event. Every subscriber gets its own copy with its own
// SubscriptionID; the data are shared and never change once posted.
struct Event {
  int64_t SubscriptionID = 0;
  int64_t GlobalID = 0;
  base::Time Time;
  EventType Type;
  std::shared_ptr<const nlohmann::json> Data;  // null in an empty event
};

// The JSON form: "id", "globalID", "time" (RFC 3339 with fractional seconds
// and zone offset), "type" (the kind's name) and "data".
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::json& j, const EventType& t);

// The value for an "error" key of event data: null for success, else the
// error's text.
nlohmann::json Error(const base::Error& err);

class bufferedSubscription;

// A mask and a queue of events, made by Logger::Subscribe. Shared by the bus
// and the subscriber; dropped from the bus by Logger::Unsubscribe.
class Subscription {
 public:
  static constexpr size_t kQueueSize = 64;

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  EventType Mask() const { return mask_; }
  // The receiving side of the queue, to wait on together with other things.
  // It closes when the subscription is unsubscribed.
  base::Chan<Event>& C() { return events_; }
  // The oldest queued event, at once when there is one; ErrTimeout when none
  // came within the time-out; ErrClosed once unsubscribed and drained.
  // One thread at a time may poll a subscription.
  base::Result<Event> Poll(base::Duration timeout);

 private:
  friend class Logger;
  friend class bufferedSubscription;
  Subscription(EventType mask, base::Clock& clock);

  const EventType mask_;
  base::Clock& clock_;
  base::Chan<Event> events_{kQueueSize};
  base::Timer timeout_;  // touched only by the polling thread
  // A buffered subscription over this one takes its events straight from
  // the bus, in place of the queue. Held by the bus for a whole delivery.
  sync::Mutex ringMu_;
  bufferedSubscription* ring_ = nullptr;  // guarded by ringMu_
};

// The bus. Not copyable; lives as long as its subscribers use it.
class Logger {
 public:
  // How long a post waits for a subscriber whose queue is full.
  static constexpr base::Duration kSendTimeout = base::Milliseconds(15);

  explicit Logger(base::Clock& clock = base::RealClock());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Posts one event of one kind to every subscription that shares a bit with it.
  void Log(EventType type, nlohmann::json data);
  // A new subscription to the kinds in mask; its first event gets ID 1.
  std::shared_ptr<Subscription> Subscribe(EventType mask);
  // Drops the subscription and closes its queue. Unsubscribing twice is a bug.
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);

 private:
  base::Clock& clock_;
  sync::Mutex mutex_;
  // Guarded by mutex_ (held for the whole delivery of one event):
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::vector<int64_t> nextSubscriptionIDs_;  // parallel to subs_
  int64_t nextGlobalID_ = 0;
  base::Timer timeout_;  // reused for every send
};

// The process-wide bus.
Logger& Default();

// Rewrites event data for the bus's debug line ("log <global ID> <kind>
// <data>") so that no secret reaches the log; what subscribers get is never
// rewritten. The bus cannot tell secrets apart itself, so a component that
// can installs the filter once as the process starts; until then the data
// are logged as posted. ConfigSaved events, which carry the whole
// configuration with its API key and password hash, are logged without
// their data whatever the filter. The filter must be safe from any thread.
using DebugDataFilter = nlohmann::json (*)(const nlohmann::json& data);
void SetDebugDataFilter(DebugDataFilter filter);

// A ring of the newest events of one subscription, filled by the bus as it
// posts them (no thread is woken for each event, and none is lost to a full
// queue) until the subscription is unsubscribed or this object is
// destroyed. Events queued on the subscription before it was made go in
// first; after it is destroyed, events queue on the subscription again.
class BufferedSubscription {
 public:
  virtual ~BufferedSubscription() = default;
  // `list` with every buffered event newer than `id` appended, oldest first.
  // When there is none yet, waits up to `timeout` for one, and returns
  // `list` unchanged when none comes.
  virtual std::vector<Event> Since(int64_t id, std::vector<Event> list, base::Duration timeout) = 0;
};

// Starts buffering the newest `size` events of sub (size at least 1). The
// bus's clock must outlive the returned object.
std::unique_ptr<BufferedSubscription> NewBufferedSubscription(std::shared_ptr<Subscription> sub,
                                                              size_t size);

}  // namespace tw::events

TW_FORMAT_AS_STRING(tw::events::EventType);
