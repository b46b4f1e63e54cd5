// Per-folder statistics: the last file received from a peer and the time
// of the last completed scan, kept in the index database under the folder's
// namespace (key kind 4 followed by the folder ID) so they survive restarts
// and the folder's removal; and the bytes of block data received and sent
// for the folder since it was last started, counted in memory only. The
// model makes one reference per started folder and drops it when the folder
// is torn down. Borrows the database and the clock, which must outlive it.
// No lock: the totals are atomic and each stored value is one store write,
// so a reader may see the new "lastFileAt" with the previous name while
// ReceivedFile runs. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "db/namespaced.h"

namespace tw::db {
class Instance;
}  // namespace tw::db

namespace tw::stats {

struct LastFile {
  base::Time At;         // JSON "at"
  std::string Filename;  // JSON "filename"
  bool Deleted = false;  // JSON "deleted"
  bool operator==(const LastFile&) const = default;
};

struct FolderStatistics {
  stats::LastFile LastFile;   // JSON "lastFile"
  base::Time LastScan;        // JSON "lastScan"
  int64_t TotalIncoming = 0;  // JSON "totalIncoming"
  int64_t TotalOutgoing = 0;  // JSON "totalOutgoing"
  bool operator==(const FolderStatistics&) const = default;
};

class FolderStatisticsReference {
 public:
  FolderStatisticsReference(db::Instance& db, const std::string& folder,
                            base::Clock& clock = base::RealClock());
  FolderStatisticsReference(const FolderStatisticsReference&) = delete;
  FolderStatisticsReference& operator=(const FolderStatisticsReference&) = delete;

  // Stores the current time, the name and the flag as the last received
  // file, in three writes in that order. Failed stores are not reported.
  void ReceivedFile(const std::string& file, bool deleted);
  // Stores the current time as the last scan.
  void ScanCompleted();
  // The stored last file; the zero record when its time or name is missing
  // or unreadable (a missing flag reads false).
  stats::LastFile GetLastFile() const;
  // The stored last scan; the zero time when missing or unreadable.
  base::Time GetLastScanTime() const;
  FolderStatistics GetStatistics() const;
  // Add to the in-memory totals; the new total.
  int64_t AddIncoming(int64_t bytes);
  int64_t AddOutgoing(int64_t bytes);

 private:
  std::atomic<int64_t> totalIncoming_{0};
  std::atomic<int64_t> totalOutgoing_{0};
  db::NamespacedKV ns_;
  std::string folder_;
  // The folder as log lines name it (a secret folder by its hash).
  std::string logName_;
  base::Clock& clock_;
};

// Times as RFC 3339 with up to nine fraction digits, trailing zeros dropped.
void to_json(nlohmann::json& j, const LastFile& f);
void to_json(nlohmann::json& j, const FolderStatistics& s);

}  // namespace tw::stats
