// Folder-secret texts come from users and from peers' folder IDs: any text
// must parse or fail cleanly, and a key that parses must print a text that
// parses back to the same folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foldersecret/secret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = tw::foldersecret::FromString(text);
  if (!key) return 0;
  auto again = tw::foldersecret::FromString((*key)->String());
  if (!again || (*again)->Hash() != (*key)->Hash()) std::abort();
  auto ro = (*key)->ReadSecret();
  if (!ro) std::abort();
  auto roKey = tw::foldersecret::FromString(*ro);
  if (!roKey || (*roKey)->Hash() != (*key)->Hash()) std::abort();
  if ((*key)->Writeable() && (*key)->Signature()) {
    auto sig = (*key)->Sign({data, size});
    if (!sig) std::abort();
    auto ok = (*roKey)->Verify({data, size}, *sig);
    if (!ok || !*ok) std::abort();
  }
  return 0;
}
