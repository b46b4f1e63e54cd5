/*
 * Converts folder types to and from their stored names; reading accepts more names than writing
 * produces, so an old name is replaced at the next write.
 */
#include "config/foldertype.h"

namespace tw::config {

std::string_view String(FolderType t) {
  switch (t) {
    case FolderType::kSendReceive:
      return "sendreceive";
    case FolderType::kSendOnly:
      return "sendonly";
    case FolderType::kReceiveOnly:
      return "receiveonly";
  }
  // Reached when an integer outside the enum, such as 3, was cast to the type.
  return "unknown";
}

FolderType UnmarshalFolderType(std::string_view text) {
  if (text == "sendonly" || text == "readonly") return FolderType::kSendOnly;
  if (text == "receiveonly") return FolderType::kReceiveOnly;
  return FolderType::kSendReceive;
}

}  // namespace tw::config
