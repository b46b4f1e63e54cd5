/*
 * Holds what the readers and writers of the three forms share, and the public entry points built
 * on it. A read collects the source into one string and passes it to the decoder of its form; a
 * write encodes first and hands the finished bytes to the writer.
 */
#include "config/storedforms.h"

#include <array>

#include "config/internal.h"
#include "config/storedforms_internal.h"
#include "util/utils.h"

namespace tw::config {

Configuration newDocument() {
  Configuration cfg;
  // The braced list runs all three calls before the loop looks at the first error.
  for (auto err :
       {util::SetDefaults(cfg), util::SetDefaults(cfg.Options), util::SetDefaults(cfg.GUI)}) {
    if (err) base::Bug("declared defaults: " + err.Text());
  }
  return cfg;
}

base::Result<Configuration> finishRead(Configuration cfg, const protocol::DeviceID& myID) {
  // Must come before prepare, which raises Version: input of version 27 ends with Version 28 and
  // OriginalVersion 27.
  cfg.OriginalVersion = cfg.Version;
  if (auto err = prepare(cfg, myID)) return base::Fail(err);
  return cfg;
}

base::Result<std::string> readAll(base::Reader& r) {
  std::string data;
  std::array<uint8_t, 16384> buf;
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      // The end of the source is the normal way out; another error discards what was collected.
      if (n.error() == base::ErrEOF) return data;
      return base::Fail(n.error());
    }
    // A read may fill less than the buffer, so just the first *n bytes are new.
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

base::Result<Configuration> ReadMsgPack(base::Reader& r, const protocol::DeviceID& myID) {
  auto data = readAll(r);
  if (!data) return base::Fail(data.error());
  return DecodeMsgPack(*data, myID);
}

base::Result<Configuration> ReadXML(base::Reader& r, const protocol::DeviceID& myID) {
  auto data = readAll(r);
  if (!data) return base::Fail(data.error());
  return DecodeXML(*data, myID);
}

base::Result<Configuration> ReadJSON(base::Reader& r, const protocol::DeviceID& myID) {
  auto data = readAll(r);
  if (!data) return base::Fail(data.error());
  return DecodeJSON(*data, myID);
}

namespace {

base::Error writeAll(const base::Result<std::string>& bytes, base::Writer& w) {
  if (!bytes) return bytes.error();
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace

base::Error WriteMsgPack(const Configuration& cfg, base::Writer& w) {
  return writeAll(EncodeMsgPack(cfg), w);
}

base::Error WriteXML(const Configuration& cfg, base::Writer& w) {
  return writeAll(EncodeXML(cfg), w);
}

}  // namespace tw::config
