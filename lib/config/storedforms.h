// The stored forms of the configuration document: MessagePack (the
// configuration file, "setting.dat"), XML (a file whose name ends in
// ".xml") and JSON (what the REST API sends and accepts). Every form is
// driven by the records' field tables. A reader starts from the declared
// defaults, decodes, remembers the version it read (OriginalVersion) and
// prepares the document for the own device, which cleans and migrates it;
// it never returns a half-read document. Readers and writers work on values
// owned by the caller and take no lock; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "protocol/deviceid.h"

namespace tw::config {

// Each reads the whole source, then decodes. Bytes after the MessagePack
// root value are ignored; MessagePack input that ends early (empty, cut
// off, or announcing more than it holds) fails with base::ErrUnexpectedEOF
// in its cause chain. JSON input with a device record whose ID is empty or
// missing fails as a malformed ID would.
base::Result<Configuration> ReadMsgPack(base::Reader& r, const protocol::DeviceID& myID);
base::Result<Configuration> ReadXML(base::Reader& r, const protocol::DeviceID& myID);
base::Result<Configuration> ReadJSON(base::Reader& r, const protocol::DeviceID& myID);

// Encode the whole document, then write it in one call. The encoder's error
// or the write's is returned; nothing is written when encoding fails.
base::Error WriteMsgPack(const Configuration& cfg, base::Writer& w);
// Four blanks per level, no declaration, ends with a line feed.
base::Error WriteXML(const Configuration& cfg, base::Writer& w);
// The JSON form as text (compact, keys in declaration order).
std::string MarshalJSON(const Configuration& cfg);
// The same indented by indent blanks per level.
std::string MarshalJSONIndent(const Configuration& cfg, int indent);

// ReadJSON on text in memory.
base::Result<Configuration> DecodeJSONText(std::string_view text, const protocol::DeviceID& myID);
// One record's JSON object decoded over the values *into already holds: a
// key present replaces its field whole, a key absent leaves it, an unknown
// key is ignored. Not cleaned. On failure *into may be partly changed.
base::Error DecodeJSONRecord(std::string_view text, FolderConfiguration& into);
base::Error DecodeJSONRecord(std::string_view text, GUIConfiguration& into);
base::Error DecodeJSONRecord(std::string_view text, OptionsConfiguration& into);

}  // namespace tw::config
