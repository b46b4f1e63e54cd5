// The single steps of the synchronising process's start that stand on their
// own: the short-ID check, the pause switches, the deadlock detector's
// time-out, the database housekeeping and the audit file. The App runs them in order.
// Start-up thread, except where said.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auditservice.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "buildinfo.h"
#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"

namespace tw::tarnwick {

// The error "<ID> in conflict with <earlier ID>" for the first configured
// device whose short ID an earlier one has; none when all differ.
base::Error checkShortIDs(const config::Wrapper& cfg);

// Sets the paused flag of every device and folder, the own device included,
// through one replacement of the whole configuration; does not wait for the
// commits and does not save. The error of a rejected replacement.
base::Error setPauseState(config::Wrapper& cfg, bool paused);

// The model's deadlock time-out from the value of TWDEADLOCKTIMEOUT (none
// when unset): a set value is a decimal number of seconds, and anything but
// a positive number starts no detector; an empty or unset value gives 20
// minutes in development and beta builds, none in releases.
std::optional<base::Duration> deadlockTimeout(std::optional<std::string_view> env,
                                              const BuildMetadata& build);

// The version text up to its first "-": builds that differ only after it
// keep the delta indexes.
std::string_view versionWithoutPrerelease(std::string_view version);

// The database housekeeping before the model exists, in this order: with
// resetDeltas every delta index ID goes; folders the database holds and the
// configuration does not are dropped; when the stored previous version
// differs from `version` before its first "-", the local delta index IDs go
// and `version` is stored; last the schema upgrade.
void databaseHousekeeping(db::Instance& db, const config::Wrapper& cfg, bool resetDeltas,
                          std::string_view version);

// The audit service writing to a new file at path (which must not exist),
// added to the supervisor; returns once it has subscribed, after logging
// "Audit log in <path>". The file's writer goes to `file`, which must
// outlive the service. Fails with "Audit: <error>".
base::Result<std::shared_ptr<auditService>> startAuditing(base::Supervisor& root,
                                                          const std::string& path,
                                                          std::unique_ptr<fileWriter>& file);

}  // namespace tw::tarnwick
