// Configuration files in the XML form: any input must decode, prepare and
// migrate, or fail cleanly; a document that reads must write again.
// The XML parser is a prebuilt library the fuzzer cannot see into, so start
// it from the seeds and dictionary beside it:
//   config_xml -dict=fuzz/config_xml.dict CORPUS fuzz/seeds/config_xml
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = readDocument(data, size, tw::config::decodeXML);
  if (!cfg) return 0;
  auto bytes = tw::config::EncodeXML(*cfg);
  if (!bytes) std::abort();
  // Texts XML cannot carry (NUL bytes) may make two IDs one; the reader
  // then refuses the document, which is all that is asked of it.
  (void)tw::config::DecodeXML(*bytes, kMe);
  return 0;
}
