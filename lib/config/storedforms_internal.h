// Pieces shared by the three stored forms and the wrapper. Internal to the
// component and its tests.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"

namespace tw::config {

// A document holding the declared defaults of the root, options and GUI.
Configuration newDocument();
// The common end of every reader: remember the version read, prepare.
base::Result<Configuration> finishRead(Configuration cfg, const protocol::DeviceID& myID);
// Everything the reader gives until its end.
base::Result<std::string> readAll(base::Reader& r);

// The readers on bytes in memory. The MessagePack reader ignores bytes
// after the root value and counts them in *trailingBytes when asked.
base::Result<Configuration> DecodeMsgPack(std::string_view data, const protocol::DeviceID& myID,
                                          size_t* trailingBytes = nullptr);
base::Result<Configuration> DecodeXML(std::string_view data, const protocol::DeviceID& myID);
base::Result<Configuration> DecodeJSON(std::string_view data, const protocol::DeviceID& myID);
// Their decoding step alone: the declared defaults overlaid with the
// input's values, neither prepared nor migrated.
base::Result<Configuration> decodeMsgPack(std::string_view data);
base::Result<Configuration> decodeXML(std::string_view data);
base::Result<Configuration> decodeJSON(std::string_view data);
// The encoders, giving the bytes a writer would get.
base::Result<std::string> EncodeMsgPack(const Configuration& cfg);
base::Result<std::string> EncodeXML(const Configuration& cfg);

// The JSON form as a value, as event data carry it.
nlohmann::json JSONValue(const Configuration& cfg);

}  // namespace tw::config
