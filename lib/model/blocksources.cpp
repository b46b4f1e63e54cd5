// Block sources and outgoing requests: which connected devices can serve a
// block, and the request to one of them, naming the folder as the wire
// expects and counting the bytes received.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "db/set.h"
#include "model/debug.h"
#include "model/devicedownloadstate.h"
#include "model/model.h"

namespace tw::model {

// Lists devices to ask for the block: first the connected ones whose index offers the file and
// that have not paused the folder, marked false, then those that announced the block from a
// temporary file, marked true. A device can appear in both parts; an unknown folder gives an empty
// list.
std::vector<model::Availability> Model::Availability(const std::string& folder,
                                                     const protocol::FileInfo& file,
                                                     const protocol::BlockInfo& block) {
  std::shared_ptr<db::FileSet> set;
  std::set<protocol::DeviceID> devices;
  // fmut before pmut; fmut goes once the folder's tables are copied, pmut
  // stays until the answer is made.
  std::optional<readLock> f(std::in_place, fmut_);
  readLock p(pmut_);
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) set = it->second;
  if (auto it = folderDevices_.find(folder); it != folderDevices_.end()) devices = it->second;
  // `set` is a shared pointer and `devices` a copy, so both stay usable once fmut is released.
  f.reset();

  std::vector<model::Availability> out;
  if (!set) return out;
  for (const auto& device : set->Availability(file.Name)) {
    if (auto it = remotePausedFolders_.find(device); it != remotePausedFolders_.end()) {
      const auto& paused = it->second;
      if (std::find(paused.begin(), paused.end(), folder) != paused.end()) continue;
    }
    if (conn_.contains(device)) out.push_back({device, false});
  }
  // Integer division turns the offset into a block number: 393216 / 131072 = 3, but 1 for a file
  // with blocks of 262144 bytes.
  const int64_t index = block.Offset / file.BlockSize();
  for (const auto& device : devices) {
    auto it = deviceDownloads_.find(device);
    const deviceDownloadState* state = it == deviceDownloads_.end() ? nullptr : it->second.get();
    if (Has(state, folder, file.Name, file.Version, static_cast<int32_t>(index))) {
      out.push_back({device, true});
    }
  }
  return out;
}

base::Result<std::vector<uint8_t>> Model::requestGlobal(const base::Context& ctx,
                                                        const protocol::DeviceID& device,
                                                        const std::string& folder,
                                                        const std::string& name, int64_t offset,
                                                        int32_t size, std::span<const uint8_t> hash,
                                                        uint32_t weakHash, bool fromTemporary) {
  std::shared_ptr<modelview::Connection> nc;
  {
    readLock p(pmut_);
    // The connection is copied out so that pmut is free again before the request, which can wait
    // as long as the peer takes to answer.
    if (auto it = conn_.find(device); it != conn_.end()) nc = it->second;
  }
  if (!nc) return base::Fail(base::NewError("requestGlobal: no such device: " + device.String()));
  // Checked before sending, so a caller that has already been cancelled costs no request.
  if (ctx.Done()) return base::Fail(ctx.Err());

  const std::string wire = translateFolderIDSend(folder);
  // Guards the hex text of the hash, which would otherwise be built for each request.
  if (l().IsDebugging()) {
    std::string hex;
    for (auto c : hash) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
    l().Debugf("{} REQ(out): {}: {} / {} o={} s={} h={} wh={:x} ft={}", String(), device.String(),
               base::Quote(wire), base::Quote(name), offset, size, hex, weakHash, fromTemporary);
  }
  auto data = nc->Request(ctx, wire, name, offset, size, hash, weakHash, fromTemporary);
  // Only a successful answer counts, by the bytes received, and under the local folder ID rather
  // than the wire name.
  if (data) folderStatRef(folder)->AddIncoming(static_cast<int64_t>(data->size()));
  return data;
}

}  // namespace tw::model
