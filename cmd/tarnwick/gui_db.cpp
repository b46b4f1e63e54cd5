// The database endpoints: the folder summary, completion, the global tree,
// file records, need lists, override, priority, scans and ignore patterns.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "gui.h"
#include "model/errors.h"
#include "util/json.h"

namespace tw::tarnwick {

namespace {

// Entries per page when the query gives no usable number.
constexpr int64_t kDefaultPerPage = 65536;

// A decimal integer, or nullopt for anything else.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus sign, so "+5" must lose its sign first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check rejects trailing text such as "12x"; a number beyond 64 bits is reported
  // through ec and is rejected too.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The model counts pages in int: larger values only ever mean "past the
// end", which the largest int still does.
int clampToInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Each counter becomes "ID:value", such as "ABCDEFG:3". Starting from an array makes an empty
// vector print as [] and not as null.
nlohmann::ordered_json versionJSON(const protocol::Vector& v) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : v.Counters) out.push_back(c.ID.String() + ":" + std::to_string(c.Value));
  return out;
}

std::string permissionsText(uint32_t p) {
  // The longest value needs 11 octal digits, the leading 0 and the terminator, 13 bytes in all.
  // The # flag puts that 0 in front, so 0755 gives "0755", while zero stays a single "0".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#o", p);
  return buf;
}

// The keys a full record and a need list entry share, in record order;
// "type" is given in the form of each.
template <typename F>
nlohmann::ordered_json commonFileJSON(const F& f, nlohmann::ordered_json type) {
  // The ordered type keeps keys as inserted, so the order of these lines is the order clients
  // receive. The time is given in the server's local zone.
  return nlohmann::ordered_json{
      {"name", f.Name},
      {"type", std::move(type)},
      {"size", f.Size},
      {"permissions", permissionsText(f.Permissions)},
      {"deleted", f.Deleted},
      {"invalid", f.Invalid},
      {"noPermissions", f.NoPermissions},
      {"modified", base::Time::Unix(f.ModifiedS, f.ModifiedNs).Local().RFC3339Nano()},
      {"modifiedBy", f.ModifiedBy.String()},
      {"sequence", f.Sequence},
  };
}

// A full record carries its type as a number and adds the block count and the version after the
// shared keys.
nlohmann::ordered_json jsonFileInfo(const protocol::FileInfo& f) {
  auto j = commonFileJSON(f, static_cast<int32_t>(f.Type));
  j["numBlocks"] = f.Blocks.size();
  j["version"] = versionJSON(f.Version);
  return j;
}

// A need list entry carries its type as text and has neither blocks nor version, which the
// truncated record is not asked for.
nlohmann::ordered_json jsonDBFileInfo(const db::FileInfoTruncated& f) {
  return commonFileJSON(f, protocol::String(f.Type));
}

}  // namespace

base::Result<protocol::DeviceID> parseDeviceParam(std::string_view text) {
  // The typed-ID parser takes "" as the empty ID; a query names a device.
  if (text.empty()) return base::Fail(protocol::DeviceIDLengthError(text));
  return protocol::DeviceIDFromString(text);
}

// Each value falls back on its own: "page=0&perpage=10" gives page 1 with 10 entries. The values
// stay 64 bits wide so that the answer can repeat what was asked; callers narrow them with
// clampToInt for the model.
pagingParams getPagingParams(const http::Request& r) {
  pagingParams p{1, kDefaultPerPage};
  if (auto v = parseInt(r.Query("page")); v && *v >= 1) p.page = *v;
  if (auto v = parseInt(r.Query("perpage")); v && *v >= 1) p.perPage = *v;
  return p;
}

nlohmann::ordered_json toNeedSlice(const std::vector<db::FileInfoTruncated>& files) {
  // No files must give [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : files) out.push_back(jsonDBFileInfo(f));
  return out;
}

base::Result<nlohmann::json> folderSummary(model::modelIntf& m, const std::string& folder) {
  nlohmann::json res = nlohmann::json::object();
  auto errs = m.PullErrors(folder);
  // A paused folder still has a summary, with zero pull errors; other errors, such as a missing or
  // stopped folder, end the call here.
  if (!errs && !base::Is(errs.error(), model::ErrFolderPaused)) return base::Fail(errs.error());
  res["pullErrors"] = errs ? errs->size() : 0;
  res["invalid"] = "";
  // Writes five keys per group. The key for deletions is passed in because it differs:
  // "globalDeleted" and "localDeleted", but "needDeletes".
  auto counts = [&](std::string_view pfx, const db::Counts& c, std::string_view deletedKey) {
    std::string p(pfx);
    res[p + "Files"] = c.Files;
    res[p + "Directories"] = c.Directories;
    res[p + "Symlinks"] = c.Symlinks;
    res[p + std::string(deletedKey)] = c.Deleted;
    res[p + "Bytes"] = c.Bytes;
  };
  // Both sizes are fetched once and used again for the in-sync figures, so these agree with the
  // counts in the same answer: 10 global files with 3 needed give 7 in sync.
  const auto global = m.GlobalSize(folder);
  const auto need = m.NeedSize(folder);
  counts("global", global, "Deleted");
  counts("local", m.LocalSize(folder), "Deleted");
  counts("need", need, "Deletes");
  res["inSyncFiles"] = global.Files - need.Files;
  res["inSyncBytes"] = global.Bytes - need.Bytes;
  auto st = m.State(folder);
  res["state"] = st.State;
  res["stateChanged"] = st.Changed.RFC3339Nano();
  if (st.Err) res["error"] = st.Err.Text();
  // A sequence that the model cannot give counts as 0. The sum goes out under two keys, "version"
  // and "sequence", so local 5 and remote 7 give 12 in both.
  const int64_t seq = m.CurrentSequence(folder).value_or(0) + m.RemoteSequence(folder).value_or(0);
  res["version"] = seq;
  res["sequence"] = seq;
  bool patterns = false;
  for (const auto& line : m.GetIgnores(folder).Lines) {
    // Empty lines and "//" comments do not count; one other line is enough. A single slash, as in
    // "/rooted", starts a pattern.
    if (!line.empty() && !line.starts_with("//")) {
      patterns = true;
      break;
    }
  }
  res["ignorePatterns"] = patterns;
  if (auto err = m.WatchError(folder)) res["watchError"] = err.Text();
  return res;
}

void apiService::getDBStatus(http::ResponseWriter& w, http::Request& r) {
  auto sum = folderSummary(*d_.model, r.Query("folder"));
  if (!sum) {
    http::Error(w, sum.error().Text(), 404);
    return;
  }
  sendJSON(w, *sum);
}

// A missing or malformed device is answered with 500 before the model is asked.
void apiService::getDBCompletion(http::ResponseWriter& w, http::Request& r) {
  auto dev = parseDeviceParam(r.Query("device"));
  if (!dev) {
    http::Error(w, dev.error().Text(), 500);
    return;
  }
  auto c = d_.model->Completion(*dev, r.Query("folder"));
  sendJSON(w, nlohmann::json{{"completion", c.CompletionPct},
                             {"needBytes", c.NeedBytes},
                             {"needItems", c.NeedItems},
                             {"globalBytes", c.GlobalBytes},
                             {"needDeletes", c.NeedDeletes}});
}

void apiService::getDBBrowse(http::ResponseWriter& w, http::Request& r) {
  // The presence of text decides, not its meaning: "dirsonly=false" also turns the flag on.
  const bool dirsOnly = !r.Query("dirsonly").empty();
  int levels = -1;
  // Text that is no number, or one that does not fit an int, leaves levels at -1; 0 is a valid
  // value and is passed on.
  if (auto v = parseInt(r.Query("levels")); v && *v >= INT_MIN && *v <= INT_MAX) {
    levels = static_cast<int>(*v);
  }
  sendJSON(w,
           d_.model->GlobalDirectoryTree(r.Query("folder"), r.Query("prefix"), levels, dirsOnly));
}

void apiService::getDBFile(http::ResponseWriter& w, http::Request& r) {
  const std::string folder = r.Query("folder"), file = r.Query("file");
  auto gf = d_.model->CurrentGlobalFile(folder, file);
  auto lf = d_.model->CurrentFolderFile(folder, file);
  // One of the two records is enough. The missing one is sent as a zero record, with an empty name
  // and type 0.
  if (!gf && !lf) {
    http::Error(w, "No such object in the index", 404);
    return;
  }
  const protocol::FileInfo global = gf.value_or(protocol::FileInfo{});
  auto av = d_.model->Availability(folder, global, protocol::BlockInfo{});
  // Starts as null and turns into an array with the first push_back, so a file available nowhere
  // answers null, unlike the lists from toNeedSlice.
  nlohmann::ordered_json avJSON = nullptr;
  for (const auto& a : av) {
    avJSON.push_back(
        nlohmann::ordered_json{{"id", a.ID.String()}, {"fromTemporary", a.FromTemporary}});
  }
  sendOrderedJSON(w,
                  nlohmann::ordered_json{{"global", jsonFileInfo(global)},
                                         {"local", jsonFileInfo(lf.value_or(protocol::FileInfo{}))},
                                         {"availability", avJSON}});
}

void apiService::getDBNeed(http::ResponseWriter& w, http::Request& r) {
  const auto p = getPagingParams(r);
  auto need =
      d_.model->NeedFolderFiles(r.Query("folder"), clampToInt(p.page), clampToInt(p.perPage));
  // The answer repeats the page numbers as asked, not the values clamped for the model.
  sendOrderedJSON(w, nlohmann::ordered_json{{"progress", toNeedSlice(need.Progress)},
                                            {"queued", toNeedSlice(need.Queued)},
                                            {"rest", toNeedSlice(need.Rest)},
                                            {"page", p.page},
                                            {"perpage", p.perPage}});
}

// A bad device gives 500, while an error from the model, such as a device that is not connected,
// gives 404.
void apiService::getDBRemoteNeed(http::ResponseWriter& w, http::Request& r) {
  auto dev = parseDeviceParam(r.Query("device"));
  if (!dev) {
    http::Error(w, dev.error().Text(), 500);
    return;
  }
  const auto p = getPagingParams(r);
  auto files = d_.model->RemoteNeedFolderFiles(*dev, r.Query("folder"), clampToInt(p.page),
                                               clampToInt(p.perPage));
  if (!files) {
    http::Error(w, files.error().Text(), 404);
    return;
  }
  sendOrderedJSON(w, nlohmann::ordered_json{
                         {"files", toNeedSlice(*files)}, {"page", p.page}, {"perpage", p.perPage}});
}

// The folder name is copied into the task, which may run after the request is gone. The answer is
// empty and says nothing about the outcome.
void apiService::postDBOverride(http::ResponseWriter&, http::Request& r) {
  // The override may take long; its outcome shows in events and summaries.
  (void)tasks_.Submit([m = d_.model, folder = r.Query("folder")] { m->Override(folder); });
}

void apiService::postDBPrio(http::ResponseWriter& w, http::Request& r) {
  // The move comes first so that the need list in the answer is read after it. getDBNeed takes
  // folder and paging from this same request.
  d_.model->BringToFront(r.Query("folder"), r.Query("file"));
  getDBNeed(w, r);
}

void apiService::postDBScan(http::ResponseWriter& w, http::Request& r) {
  const std::string folder = r.Query("folder");
  if (!folder.empty()) {
    // A failed scan returns before "next" is looked at, so the delay is left as it was.
    if (auto err = d_.model->ScanFolderSubdirs(folder, r.QueryValues("sub"))) {
      http::Error(w, err.Text(), 500);
      return;
    }
    if (auto next = parseInt(r.Query("next"))) {
      // Saturates rather than overflowing the duration.
      constexpr int64_t kMaxS = INT64_MAX / 1000000000;
      // The limit is 9223372036 seconds, the most whole seconds that fit 64 bits of nanoseconds,
      // and it holds in both directions.
      const int64_t s = std::clamp<int64_t>(*next, -kMaxS, kMaxS);
      d_.model->DelayScan(folder, base::Seconds(s));
    }
    return;
  }
  auto errs = d_.model->ScanFolders();
  if (errs.empty()) return;
  nlohmann::json m = nlohmann::json::object();
  for (const auto& [id, err] : errs) m[id] = err.Text();
  // The status and the plain message go out first, and the JSON object of folder IDs and error
  // texts follows in the same body. Clients must skip the first line before parsing.
  http::Error(w, "Error scanning folders", 500);
  (void)w.Write(util::MarshalJSON(m));
}

void apiService::getDBIgnores(http::ResponseWriter& w, http::Request& r) {
  auto ign = d_.model->GetIgnores(r.Query("folder"));
  if (ign.err) {
    http::Error(w, ign.err.Text(), 500);
    return;
  }
  sendJSON(w, nlohmann::json{{"ignore", ign.Lines}, {"expanded", ign.Patterns}});
}

void apiService::postDBIgnores(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBodyOrAnswer(w, r);
  if (!body) return;
  std::map<std::string, std::vector<std::string>> data;
  // Covers broken JSON as well as JSON of another shape. Every key must hold a list of strings, so
  // {"ignore":[1]} fails here and the stored patterns stay as they are.
  try {
    data = nlohmann::json::parse(*body).get<std::map<std::string, std::vector<std::string>>>();
  } catch (const std::exception& e) {
    http::Error(w, e.what(), 500);
    return;
  }
  // Indexing the map makes an empty list when the key is missing, so a body of {} clears the
  // patterns.
  if (auto err = d_.model->SetIgnores(r.Query("folder"), data["ignore"])) {
    http::Error(w, err.Text(), 500);
    return;
  }
  // Answers with the list read back from the model, including the expanded patterns.
  getDBIgnores(w, r);
}

}  // namespace tw::tarnwick
