// FolderType: what a folder does with changes. Stored as its integer in the
// MessagePack file and as its name in XML and JSON. Reading a name never
// fails: old names are still understood and anything else reads as
// sendreceive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::config {

enum class FolderType : int32_t {
  kSendReceive = 0,
  kSendOnly = 1,
  kReceiveOnly = 2,
};

// "sendreceive", "sendonly", "receiveonly"; "unknown" for any other value.
std::string_view String(FolderType t);
inline std::string MarshalText(FolderType t) { return std::string(String(t)); }
// Also "readwrite" (sendreceive) and "readonly" (sendonly); anything else,
// whatever its case, gives sendreceive.
FolderType UnmarshalFolderType(std::string_view text);

}  // namespace tw::config
