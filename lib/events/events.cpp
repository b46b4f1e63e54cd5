/*
 * Carries events from posters to subscribers. Log gives an event its global number, then the next
 * number of a subscription whose mask shares a bit with it, and puts it into the attached ring or
 * else onto the queue. Readers use Poll on the queue or Since on the ring. Delivery takes the
 * locks in the order mutex_, ringMu_, mut_; of these, readers take at most mut_, so they can go on
 * while a post waits for room.
 */
#include "events/events.h"

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "events/debug.h"
#include "sync/timeoutcond.h"

namespace tw::events {

const base::Error ErrTimeout = base::NewError("timeout");
const base::Error ErrClosed = base::NewError("closed");

namespace {

// Names by bit position: bit i is the kind 1 << i.
constexpr std::array<std::string_view, 29> kNames = {
    "Starting",
    "StartupComplete",
    "DeviceDiscovered",
    "DeviceConnected",
    "DeviceDisconnected",
    "DeviceRejected",
    "DevicePaused",
    "DeviceResumed",
    "LocalChangeDetected",
    "RemoteChangeDetected",
    "LocalIndexUpdated",
    "RemoteIndexUpdated",
    "ItemStarted",
    "ItemFinished",
    "StateChanged",
    "FolderRejected",
    "ConfigSaved",
    "DownloadProgress",
    "RemoteDownloadProgress",
    "FolderSummary",
    "FolderCompletion",
    "FolderErrors",
    "FolderScanProgress",
    "FolderPaused",
    "FolderResumed",
    "ListenAddressesChanged",
    "LoginAttempt",
    "TrackerDeviceDiscovered",
    "TrackerDeviceRemoved",
};

std::atomic<DebugDataFilter> gDebugDataFilter{nullptr};

// The debug line of one posted event.
void logPosted(int64_t globalID, EventType type, const nlohmann::json& data) {
  if (type == kConfigSaved) {
    l().Debugln("log", globalID, type);
    return;
  }
  const DebugDataFilter filter = gDebugDataFilter.load(std::memory_order_acquire);
  l().Debugln("log", globalID, type, filter ? filter(data).dump() : data.dump());
}

// A timer of the clock that is not running.
base::Timer stoppedTimer(base::Clock& clock) {
  base::Timer t = clock.NewTimer(base::Hours(1));
  t.Stop();
  return t;
}

// Stops t and throws away an expiry that nobody received, so that its next
// start begins clean.
void stopAndClear(base::Timer& t) {
  // Stop gives false when the timer is no longer running; an expiry may then still sit in the
  // channel and would end the next wait at once. TryRecv does not block if it was already taken.
  if (!t.Stop()) t.C().TryRecv();
}

}  // namespace

std::string EventType::String() const {
  // Unsigned, because bits - 1 would overflow for the lowest int32_t, 0x80000000.
  const auto bits = static_cast<uint32_t>(bits_);
  // bits & (bits - 1) clears the lowest set bit: 0x4000 & 0x3FFF is 0, one kind; 0x3 & 0x2 is 2,
  // several. Zero must leave here too, as __builtin_ctz is undefined for it.
  if (bits == 0 || (bits & (bits - 1)) != 0) return "Unknown";
  const int i = __builtin_ctz(bits);
  // 0x4000 gives i = 14, StateChanged; 0x20000000 gives 29, one past the last name.
  return i < static_cast<int>(kNames.size()) ? std::string(kNames[i]) : "Unknown";
}

EventType UnmarshalEventType(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); i++) {
    if (kNames[i] == name) return EventType(int32_t{1} << i);
  }
  return EventType(0);
}

// The old value is kept whenever an error is returned.
base::Error EventType::UnmarshalJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return base::NewError(e.what());
  }
  if (!j.is_string())
    return base::NewError(fmt::format("cannot read a JSON {} as an event type", j.type_name()));
  *this = UnmarshalEventType(j.get_ref<const std::string&>());
  return {};
}

void to_json(nlohmann::json& j, const EventType& t) { j = t.String(); }

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{
      {"id", e.SubscriptionID},
      {"globalID", e.GlobalID},
      {"time", e.Time.RFC3339Nano()},
      {"type", e.Type.String()},
      {"data", e.Data ? *e.Data : nlohmann::json()},
  };
}

nlohmann::json Error(const base::Error& err) {
  if (!err) return nullptr;
  return err.Text();
}

// ---- Subscription ----

Subscription::Subscription(EventType mask, base::Clock& clock)
    : mask_(mask), clock_(clock), timeout_(stoppedTimer(clock)) {}

base::Result<Event> Subscription::Poll(base::Duration timeout) {
  l().Debugln("poll", timeout);
  Event e;
  bool ok = false;
  // Queued events and a closed queue answer at once, without the timer.
  if (base::TrySelect(events_.OnRecv(&e, &ok)) != 0) {
    timeout_.Reset(timeout);
    int hit = base::Select(events_.OnRecv(&e, &ok), timeout_.C().OnRecv());
    // No stopAndClear here: the timer has run out and Select has just received its expiry.
    if (hit == 1) return base::Fail(ErrTimeout);
    stopAndClear(timeout_);
  }
  if (!ok) return base::Fail(ErrClosed);
  return e;
}

// ---- Buffered subscription ----

class bufferedSubscription final : public BufferedSubscription {
 public:
  bufferedSubscription(std::shared_ptr<Subscription> sub, size_t size)
      : sub_(std::move(sub)), cond_(mut_, sub_->clock_), buf_(size) {
    // Holding ringMu_ from the first TryRecv until ring_ is set keeps the bus from queueing an
    // event in between, which would be stranded in the queue.
    sync::LockGuard r(sub_->ringMu_);
    sync::LockGuard g(mut_);
    while (auto e = sub_->events_.TryRecv()) put(std::move(*e));
    sub_->ring_ = this;
  }
  ~bufferedSubscription() override {
    // Waits for a delivery in progress, so the bus cannot call deliver on a destroyed ring.
    sync::LockGuard r(sub_->ringMu_);
    sub_->ring_ = nullptr;
  }

  std::vector<Event> Since(int64_t id, std::vector<Event> list, base::Duration timeout) override {
    sync::LockGuard g(mut_);
    if (id >= cur_) {
      sync::TimeoutCondWaiter w = cond_.SetupWait(timeout);
      // A wake-up alone is not enough: with cur_ 5 and id 7, events 6 and 7 wake the waiter but
      // only 8 ends the loop.
      while (id >= cur_) {
        if (!w.Wait()) return list;
      }
      w.Stop();
    }
    // Oldest first: from the next place to write round to the newest.
    // Places never written hold ID 0 and are no events, whatever id was asked.
    for (size_t k = 0; k < buf_.size(); k++) {
      // With 3 places and events 1 to 5 posted, the places hold 4, 5, 3 and next_ is 2, so the
      // walk reads places 2, 0, 1: events 3, 4, 5.
      const Event& e = buf_[(next_ + k) % buf_.size()];
      if (e.SubscriptionID > id && e.SubscriptionID > 0) list.push_back(e);
    }
    return list;
  }

  // The bus, holding the subscription's ringMu_.
  void deliver(Event e) {
    sync::LockGuard g(mut_);
    put(std::move(e));
    cond_.Broadcast();
  }

 private:
  // mut_ held.
  void put(Event e) {
    cur_ = e.SubscriptionID;
    buf_[next_] = std::move(e);
    // A size of 0 would divide by zero; NewBufferedSubscription rejects it.
    next_ = (next_ + 1) % buf_.size();
  }

  const std::shared_ptr<Subscription> sub_;
  sync::Mutex mut_;
  sync::TimeoutCond cond_;
  // Guarded by mut_:
  std::vector<Event> buf_;
  size_t next_ = 0;
  int64_t cur_ = 0;  // SubscriptionID of the newest event received
};

// ---- Logger ----

Logger::Logger(base::Clock& clock) : clock_(clock), timeout_(stoppedTimer(clock)) {}

void Logger::Log(EventType type, nlohmann::json data) {
  // Held to the end, so concurrent posts cannot mix: subscribers receive events in GlobalID order,
  // and timeout_ has one user at a time.
  sync::LockGuard g(mutex_);
  nextGlobalID_++;
  // Must come before data is moved into e.Data.
  if (l().IsDebugging()) logPosted(nextGlobalID_, type, data);

  Event e;
  e.Time = clock_.Now().Local();
  e.GlobalID = nextGlobalID_;
  e.Type = type;
  e.Data = std::make_shared<const nlohmann::json>(std::move(data));

  for (size_t i = 0; i < subs_.size(); i++) {
    Subscription& sub = *subs_[i];
    if (!(sub.mask_ & type)) continue;
    // The ID is used up whether or not the event arrives: a lost event
    // leaves a gap the subscriber can see.
    e.SubscriptionID = nextSubscriptionIDs_[i]++;
    sync::LockGuard r(sub.ringMu_);
    if (sub.ring_) {
      sub.ring_->deliver(e);
      continue;
    }
    if (sub.events_.TrySend(e)) continue;
    Event copy = e;
    timeout_.Reset(kSendTimeout);
    // The result does not matter: if the timer wins, this subscriber loses the event and the loop
    // goes on.
    base::Select(sub.events_.OnSend(&copy), timeout_.C().OnRecv());
    stopAndClear(timeout_);
  }
}

std::shared_ptr<Subscription> Logger::Subscribe(EventType mask) {
  sync::LockGuard g(mutex_);
  l().Debugln("subscribe", mask);
  std::shared_ptr<Subscription> s(new Subscription(mask, clock_));
  subs_.push_back(s);
  nextSubscriptionIDs_.push_back(1);
  return s;
}

void Logger::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  sync::LockGuard g(mutex_);
  l().Debugln("unsubscribe");
  for (size_t i = 0; i < subs_.size(); i++) {
    if (subs_[i] != sub) continue;
    // The last entry fills the gap in both vectors alike, so it keeps its own ID count; the order
    // of subscriptions may change.
    subs_[i] = std::move(subs_.back());
    nextSubscriptionIDs_[i] = nextSubscriptionIDs_.back();
    subs_.pop_back();
    nextSubscriptionIDs_.pop_back();
    break;
  }
  // A second call finds no match in the loop and ends up here. Closing under mutex_ keeps Log from
  // sending to a closed queue.
  if (sub->events_.Closed()) base::Bug("unsubscribe of a closed subscription");
  sub->events_.Close();
}

void SetDebugDataFilter(DebugDataFilter filter) {
  gDebugDataFilter.store(filter, std::memory_order_release);
}

Logger& Default() {
  static Logger* bus = new Logger();  // never destroyed: posters may run during exit
  return *bus;
}

std::unique_ptr<BufferedSubscription> NewBufferedSubscription(std::shared_ptr<Subscription> sub,
                                                              size_t size) {
  if (size == 0) base::Bug("buffered subscription of size 0");
  return std::make_unique<bufferedSubscription>(std::move(sub), size);
}

}  // namespace tw::events
