/*
 * Both functions take the folder's name from one lookup: an ID that parses as a folder secret
 * yields its hash, any other ID passes through unchanged.
 */
#include "model/wirename.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "foldersecret/secret.h"
#include "protocol/bep.h"

namespace tw::model {

std::string folderWireName(std::string_view folderID) {
  auto key = foldersecret::FromString(folderID);
  return key ? (*key)->Hash() : std::string(folderID);
}

std::string describeReceived(const protocol::Folder& folder) {
  std::string name = folderWireName(folder.ID);
  if (folder.Label.empty()) return name;
  return fmt::format("{} ({})", base::Quote(folder.Label), name);
}

}  // namespace tw::model
