// The name of a folder on the wire and in log lines: a folder whose ID is a
// folder secret goes by the secret's 64-character hash (the ID itself is
// the secret and never leaves the device nor reaches a log), any other by
// its ID. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::protocol {
struct Folder;
}  // namespace tw::protocol

namespace tw::model {

std::string folderWireName(std::string_view folderID);

// A received folder as log lines show it: its label in double quotes and
// its wire name in parentheses, or the wire name alone. A peer that sends a
// secret text instead of its hash thus never puts the secret into our log.
std::string describeReceived(const protocol::Folder& folder);

}  // namespace tw::model
