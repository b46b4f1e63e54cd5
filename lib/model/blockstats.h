// The process-wide block statistics: per kind of block source ("total",
// "renamed", "reused", "pulled", "copyOrigin", "copyOriginShifted",
// "copyElsewhere"), how many blocks the folder runners finished. The
// runners add to it when they finish a file; the usage report copies it
// and, unless it is a preview, starts the counts again from 0. One lock of
// its own; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tw::model {

// Adds each (kind, count) under one hold of the lock.
void blockStatsAdd(std::initializer_list<std::pair<std::string_view, int64_t>> counts);
// A copy of the counts; with reset, every count is set back to 0 in the
// same hold of the lock, so nothing added meanwhile is lost.
std::map<std::string, int64_t> blockStatsCopy(bool reset);

}  // namespace tw::model
