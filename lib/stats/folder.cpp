/*
 * Keeps a folder's figures in two places: the last file and last scan go to the database at once,
 * while the byte totals live in this object and start at zero with each new reference.
 * GetStatistics gathers both for to_json, reading the parts one after another, so the result is
 * not a single snapshot while other threads write.
 */
#include "stats/folder.h"

#include <nlohmann/json.hpp>

#include "db/leveldb_dbinstance.h"
#include "stats/debug.h"

namespace tw::stats {

namespace {

constexpr std::string_view kLastFileAt = "lastFileAt";
constexpr std::string_view kLastFileName = "lastFileName";
constexpr std::string_view kLastFileDeleted = "lastFileDeleted";
constexpr std::string_view kLastScan = "lastScan";

// For folder "f1" the prefix is the kind byte followed by 'f' and '1'; the names above are then
// appended to form the keys.
std::string folderPrefix(const std::string& folder) {
  std::string p(1, static_cast<char>(db::KeyKindFolderStatistic));
  p += folder;
  return p;
}

}  // namespace

FolderStatisticsReference::FolderStatisticsReference(db::Instance& db, const std::string& folder,
                                                     base::Clock& clock)
    : ns_(db, folderPrefix(folder)),
      folder_(folder),
      logName_(db.folderLogName(folder)),
      clock_(clock) {}

void FolderStatisticsReference::ReceivedFile(const std::string& file, bool deleted) {
  l().Debugln("stats.FolderStatisticsReference.ReceivedFile:", logName_, file);
  ns_.PutTime(kLastFileAt, clock_.Now().Local());
  ns_.PutString(kLastFileName, file);
  ns_.PutBool(kLastFileDeleted, deleted);
}

void FolderStatisticsReference::ScanCompleted() { ns_.PutTime(kLastScan, clock_.Now().Local()); }

stats::LastFile FolderStatisticsReference::GetLastFile() const {
  // The three values are written separately, so each can be missing by itself. Without a time or a
  // name there is no file to show, while the flag has a usable default.
  auto at = ns_.Time(kLastFileAt);
  if (!at) return {};
  auto name = ns_.String(kLastFileName);
  if (!name) return {};
  return stats::LastFile{
      .At = *at, .Filename = *name, .Deleted = ns_.Bool(kLastFileDeleted).value_or(false)};
}

base::Time FolderStatisticsReference::GetLastScanTime() const {
  // A folder never scanned reports the zero time of year 1, unlike a device never seen, which
  // reports the epoch.
  return ns_.Time(kLastScan).value_or(base::Time());
}

FolderStatistics FolderStatisticsReference::GetStatistics() const {
  return FolderStatistics{.LastFile = GetLastFile(),
                          .LastScan = GetLastScanTime(),
                          .TotalIncoming = totalIncoming_.load(),
                          .TotalOutgoing = totalOutgoing_.load()};
}

int64_t FolderStatisticsReference::AddIncoming(int64_t bytes) {
  // fetch_add returns the total before the addition, so bytes is added again for the result: with
  // 100 counted, adding 20 returns 120, even if another thread adds in between.
  return totalIncoming_.fetch_add(bytes) + bytes;
}

int64_t FolderStatisticsReference::AddOutgoing(int64_t bytes) {
  return totalOutgoing_.fetch_add(bytes) + bytes;
}

void to_json(nlohmann::json& j, const LastFile& f) {
  j = nlohmann::json{{"at", f.At.RFC3339Nano()}, {"filename", f.Filename}, {"deleted", f.Deleted}};
}

void to_json(nlohmann::json& j, const FolderStatistics& s) {
  // The nested LastFile is converted by the overload above.
  j = nlohmann::json{{"lastFile", s.LastFile},
                     {"lastScan", s.LastScan.RFC3339Nano()},
                     {"totalIncoming", s.TotalIncoming},
                     {"totalOutgoing", s.TotalOutgoing}};
}

}  // namespace tw::stats
