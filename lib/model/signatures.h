// File signatures of version-3 secret folders. A device holding the
// read-write secret signs every record its own scans produce and every
// received record it changes; every device checks the records it receives
// and drops those that fail. The signature covers this byte string of a
// record, with no separators or padding:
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
// Merges had into the version of a received record, as a pull does where it
// resolves a conflict or brings only metadata up to date. A merge that
// changes the version makes a record its signer never signed: a holder of
// the read-write secret signs it anew, and a holder of the read-only
// secret, which cannot sign, keeps the record as it was received (the
// peer's change, with nothing of its own, as a receive-only folder takes
// changes), so that no device announces a record its signature does not
// cover. Without a signing secret (null key or version 2) it only merges.
void mergeVersion(const foldersecret::SecretKeyIntf* key, std::string_view folderLogName,
                  protocol::FileInfo& file, const protocol::Vector& had);
// The records whose signature verifies, each failure logged as a warning
// naming the device. A failing record is replaced by the last unchecked
// one, so of A, B, C, D with B failing come A, D, C.
std::vector<protocol::FileInfo> checkFiles(const foldersecret::SecretKeyIntf& key,
                                           std::string_view folderLogName,
                                           const protocol::DeviceID& device,
                                           std::vector<protocol::FileInfo> files);

}  // namespace tw::model
