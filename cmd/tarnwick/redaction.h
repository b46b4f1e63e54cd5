// How the process's log lines show folders that event data name. A secret
// folder's ID is its secret text, and event data name folders by ID; every
// log line written from event data (the verbose service's, and the bus's
// debug line through the filter start-up installs) shows such a folder by
// its hash instead. Safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tw::tarnwick {

// The folder as log lines show it: a secret folder's hash, else the ID.
std::string folderLogName(std::string_view folder);

// The data with every text that is a folder secret, as a value or as an
// object key, replaced by that folder's hash; everything else as it is.
nlohmann::json redactFolderSecrets(const nlohmann::json& data);

// Makes redactFolderSecrets the filter of the event bus's debug line.
void installEventLogRedaction();

}  // namespace tw::tarnwick
