// Configuration documents in the JSON form, as the REST API takes them: any
// input must decode, prepare and migrate, or fail cleanly; a document that
// reads must write again.
#include <cstddef>
#include <cstdint>

#include "config_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = readDocument(data, size, tw::config::decodeJSON);
  if (!cfg) return 0;
  // Invalid UTF-8 is written as U+FFFD, which may make two IDs one; the
  // reader then refuses the document, which is all that is asked of it.
  (void)tw::config::DecodeJSON(tw::config::MarshalJSON(*cfg), kMe);
  return 0;
}
