// File signatures of version-3 secret folders. A device holding the
// read-write secret signs every record its own scans produce; every device
// checks the records it receives and drops those that fail. The signature
// covers this byte string of a record, with no separators or padding:
//
//   signed = name                       UTF-8, "/" separated
//            size        int64 BE
//            type        int32 BE
//            modifiedS   int64 BE
//            modifiedNs  int32 BE
//            deleted     1 byte: 01 or 00
//            version     the vector's protocol encoding: per counter 0A,
//                        length varint, [08 id varint], [10 value varint]
//                        (a zero id or value is left out)
//            hash...     each block's hash bytes in order
//
// It leaves out the permissions, the no-permissions and invalid flags, the
// modifier, the sequence, the block size, the blocks' offsets, sizes and
// weak hashes and the symbolic-link target: records that differ only there
// carry interchangeable signatures (peers verify exactly these bytes).
// Pure functions over a key; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "foldersecret/secret.h"
#include "pool/buffer.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::model {

// The signed byte string of the record, in a pooled buffer the caller
// gives back (pool::PutBuffer).
pool::Buffer GetFileInfoSignagureByte(const protocol::FileInfo& file);

// Signs each record in place with the key (version 1 and the signature;
// after a failure, logged as a warning, version 1 and no signature, which
// receivers drop). The caller has checked that the key signs.
void signFiles(const foldersecret::SecretKeyIntf& key, std::string_view folderLogName,
               std::vector<protocol::FileInfo>& files);
// The records whose signature verifies, each failure logged as a warning
// naming the device. A failing record is replaced by the last unchecked
// one, so of A, B, C, D with B failing come A, D, C.
std::vector<protocol::FileInfo> checkFiles(const foldersecret::SecretKeyIntf& key,
                                           std::string_view folderLogName,
                                           const protocol::DeviceID& device,
                                           std::vector<protocol::FileInfo> files);

}  // namespace tw::model
