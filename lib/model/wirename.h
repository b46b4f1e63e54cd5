// The name of a folder on the wire and in log lines: a folder whose ID is a
// folder secret goes by the secret's 64-character hash (the ID itself is
// the secret and never leaves the device nor reaches a log), any other by
// its ID. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::model {

std::string folderWireName(std::string_view folderID);

}  // namespace tw::model
