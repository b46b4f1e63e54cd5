/*
 * Turns events from the bus into readable log lines. Serve subscribes to every kind of event and,
 * until it is stopped, passes each one through formatEvent and hands the text to the sink,
 * skipping empty texts. formatEvent picks a sentence by event kind and fills it from the event's
 * JSON data through the small helpers at the top, which put up with missing members. Events
 * without a sentence of their own, or whose data is not a JSON object, come out as a dump of the
 * whole event. Folder names pass through the redaction helpers before they are printed.
 */
#include "verboseservice.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "logging.h"
#include "redaction.h"

namespace tw::tarnwick {

namespace {

using nlohmann::json;

// A value in its plain text form: texts as they are, numbers in decimal, a
// list as "[a b]", a map as "map[k:v k2:v2]" in key order, nothing as
// "<nil>".
std::string plain(const json& v) {
  // Lists and maps recurse, so {"a":[1,2],"b":null} becomes "map[a:[1 2] b:<nil>]", and empty ones
  // become "[]" and "map[]". Nested texts get no quotes, so ["a b"] and ["a","b"] look the same:
  // the result is for reading, not for parsing back.
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return fmt::format("{}", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("{}", v.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    case json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) s += " ";
        s += plain(v[i]);
      }
      return s + "]";
    }
    case json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) s += " ";
        first = false;
        s += k + ":" + plain(e);
      }
      return s + "]";
    }
    case json::value_t::binary:
      break;
  }
  // Reached only for binary values, which have no plain form here and are written as the library
  // dumps them.
  return v.dump();
}

// The member of map data; null when missing.
const json& member(const json& data, std::string_view key) {
  // Shared by all misses, so that a reference can be returned without copying. A hit refers into
  // data, which must therefore outlive the result. Data that is not an object has no members, and
  // the lookup then misses as well.
  static const json null;
  auto it = data.find(key);
  return it == data.end() ? null : *it;
}

// A member of text data: a missing one reads as the empty text.
std::string text(const json& data, std::string_view key) {
  const json& v = member(data, key);
  return v.is_null() ? std::string() : plain(v);
}

// A fraction is cut toward zero, so 2.9 counts as 2. A missing or non-numeric member counts as 0,
// which lets callers print or calculate without checking first.
int64_t integer(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

double number(const json& v) { return v.is_number() ? v.get<double>() : 0; }

}  // namespace

verboseService::verboseService(events::Logger& bus, Sink sink) : bus_(bus), sink_(std::move(sink)) {
  // Tests the member, not the parameter, which has been moved from by now. Without a sink of the
  // caller's own, lines go to the main logger at its verbose level.
  if (!sink_) sink_ = [](const std::string& line) { mainLogger().Verboseln(line); };
}

base::Error verboseService::Serve(const base::Context& ctx) {
  auto sub = bus_.Subscribe(events::kAllEvents);
  // Ends the subscription on every way out of Serve, including an exception from formatting or
  // from the sink. It holds sub by reference and is declared after it, so it is destroyed first,
  // while sub is still valid.
  struct unsubscribe {
    events::Logger& bus;
    std::shared_ptr<events::Subscription>& sub;
    ~unsubscribe() { bus.Unsubscribe(sub); }
  } onReturn{bus_, sub};
  // Raised by the first run only; closing again changes nothing.
  started_.Close();

  for (;;) {
    events::Event ev;
    bool ok = false;
    // Select yields the position of the case that fired: 0 is an event, 1 the end of the context,
    // 2 a stop request. Position 0 with ok false means that the subscription's channel was closed.
    // All of these endings return an empty error.
    int hit = base::Select(sub->C().OnRecv(&ev, &ok), ctx.OnDone(), stop_.OnRecv());
    if (hit != 0 || !ok) return {};
    std::string line = formatEvent(ev);
    if (!line.empty()) sink_(line);
  }
}

std::string verboseService::formatEvent(const events::Event& ev) {
  static const json null;
  // An event without data is treated as JSON null. That is not an object, so such an event skips
  // the switch and is dumped, even if its kind has a sentence below.
  const json& data = ev.Data ? *ev.Data : null;
  auto folder = [&](std::string_view key) { return base::Quote(folderLogName(text(data, key))); };
  // v and t differ only for missing or null members: v prints "<nil>", t prints nothing. A
  // discovery without addresses thus ends in "at <nil>", while a disconnect without an id ends
  // after "device ".
  auto v = [&](std::string_view key) { return plain(member(data, key)); };
  auto t = [&](std::string_view key) { return text(data, key); };

  const int32_t type = ev.Type.Bits();
  if (data.is_object()) {
    switch (type) {
      case events::kStarting.Bits():
        return fmt::format("Starting up ({})", t("home"));
      case events::kStartupComplete.Bits():
        return "Startup complete";
      case events::kDeviceDiscovered.Bits():
        return fmt::format("Discovered device {} at {}", v("device"), v("addrs"));
      case events::kDeviceConnected.Bits():
        return fmt::format("Connected to device {} at {} (type {})", t("id"), t("addr"), t("type"));
      case events::kDeviceDisconnected.Bits():
        return fmt::format("Disconnected from device {}", t("id"));
      case events::kDeviceRejected.Bits():
        return fmt::format("Rejected connection from device {} at {}", v("device"), v("address"));
      case events::kDevicePaused.Bits():
        return fmt::format("Device {} was paused", t("device"));
      case events::kDeviceResumed.Bits():
        return fmt::format("Device {} was resumed", t("device"));
      case events::kLocalChangeDetected.Bits():
        return fmt::format("Local change detected in folder {}: {} {} {}", folder("folder"),
                           t("action"), t("type"), t("path"));
      case events::kRemoteChangeDetected.Bits():
        return fmt::format("Remote change detected in folder {}: {} {} {}", folder("folder"),
                           t("action"), t("type"), t("path"));
      // The empty text tells Serve to write no line for these kinds.
      case events::kLocalIndexUpdated.Bits():
      case events::kDownloadProgress.Bits():
        return "";
      case events::kRemoteIndexUpdated.Bits():
        return fmt::format("Device {} sent an index update for {} with {} items", v("device"),
                           folder("folder"), integer(member(data, "items")));
      case events::kItemStarted.Bits():
        return fmt::format("Started syncing {} / {} ({} {})", folder("folder"),
                           base::Quote(t("item")), t("action"), t("type"));
      case events::kItemFinished.Bits(): {
        // A missing error and an explicit null both mean that the item succeeded.
        const json& err = member(data, "error");
        return fmt::format("Finished syncing {} / {} ({} {}): {}", folder("folder"),
                           base::Quote(t("item")), v("action"), v("type"),
                           err.is_null() ? std::string("Success") : plain(err));
      }
      case events::kStateChanged.Bits():
        return fmt::format("Folder {} is now {}", folder("folder"), v("to"));
      case events::kFolderRejected.Bits():
        return fmt::format("Rejected unshared folder {} from device {}", folder("folder"),
                           t("device"));
      case events::kConfigSaved.Bits():
        return "Configuration was saved";
      case events::kFolderSummary.Bits(): {
        // A copy, because members are erased below and the event's own data must stay as it is.
        // The object check is needed since erasing by key throws on other JSON types; a missing
        // summary prints as "<nil>".
        json summary = member(data, "summary");
        if (summary.is_object()) {
          for (const char* hidden : {"invalid", "ignorePatterns", "stateChanged"}) {
            summary.erase(hidden);
          }
        }
        return fmt::format("Summary for folder {} is {}", folder("folder"), plain(summary));
      }
      case events::kFolderCompletion.Bits():
        return fmt::format("Completion for folder {} on device {} is {}%", folder("folder"),
                           v("device"), v("completion"));
      case events::kFolderScanProgress.Bits(): {
        const int64_t current = integer(member(data, "current"));
        const int64_t total = integer(member(data, "total"));
        // Multiplies before dividing, as integer division would otherwise give 0 until the end: 1
        // of 3 gives 100 / 3 = 33. A total of 0 or a missing one reads as 0% instead of dividing
        // by zero.
        const int64_t pct = total > 0 ? current * 100 / total : 0;
        // The rate is divided by 1024 twice, so 3145728 prints as 3.0 MiB/s.
        return fmt::format("Scanning folder {}, {}% done ({:.1f} MiB/s)", folder("folder"), pct,
                           number(member(data, "rate")) / 1024 / 1024);
      }
      case events::kFolderPaused.Bits():
        // The folder's name stands without quotes here, unlike in lines built with the folder
        // helper, because the label follows in brackets.
        return fmt::format("Folder {} ({}) was paused", folderLogName(t("id")), t("label"));
      case events::kFolderResumed.Bits():
        return fmt::format("Folder {} ({}) was resumed", folderLogName(t("id")), t("label"));
      case events::kListenAddressesChanged.Bits():
        return fmt::format(
            "Listen address {} resolution has changed: lan addresses: {} wan addresses: {}",
            v("address"), v("lan"), v("wan"));
      case events::kLoginAttempt.Bits():
        // Only the JSON boolean true counts as success; a missing member or the text "true" reads
        // as failed.
        return fmt::format("Login {} for username {}.",
                           member(data, "success") == true ? "successful" : "failed",
                           t("username"));
      default:
        break;
    }
  }
  // Every other event: its kind and a dump of the whole event, whose
  // folders are named as in every other line.
  const json shown = redactFolderSecrets(data);
  // An indent of -1 keeps the dump on one line. The replace handler swaps invalid UTF-8, as a file
  // name may contain, for the replacement character, where the default handler would throw and so
  // end Serve.
  return fmt::format("{} events.Event{{SubscriptionID:{}, GlobalID:{}, Time:{}, Type:{}, Data:{}}}",
                     ev.Type.String(), ev.SubscriptionID, ev.GlobalID, ev.Time.RFC3339Nano(),
                     ev.Type.String(), shown.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tw::tarnwick
