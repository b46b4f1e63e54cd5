#include "fs/mtimefs.h"

#include "fs/folding.h"

namespace tw::fs {

namespace {

constexpr int64_t kUnixToYearOne = 62135596800;  // seconds from year 1 to 1970
constexpr size_t kTimeBytes = 15;

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Appends the 15-byte form, or nothing when the zone offset cannot be
// written (not whole minutes, exactly -1 minute, or beyond 16 bits).
void appendTime(std::string& out, const base::Time& t) {
  int16_t offsetMin = -1;
  if (t.Location().kind() != base::Zone::Kind::kUTC) {
    int offset = t.Offset();
    if (offset % 60 != 0) return;
    int minutes = offset / 60;
    if (minutes == -1 || minutes < INT16_MIN || minutes > INT16_MAX) return;
    offsetMin = static_cast<int16_t>(minutes);
  }
  out.push_back(1);
  putBE(out, static_cast<uint64_t>(t.UnixSec() + kUnixToYearOne), 8);
  putBE(out, static_cast<uint32_t>(t.Nanosecond()), 4);
  putBE(out, static_cast<uint16_t>(offsetMin), 2);
}

std::optional<base::Time> decodeTime(std::string_view half) {
  if (half.size() != kTimeBytes || half[0] != 1) return std::nullopt;
  auto t = base::Time::UnmarshalBinary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(half.data()), half.size()));
  if (!t) return std::nullopt;
  return *t;
}

// Answers every query from the wrapped entry except ModTime.
class mtimeFileInfo final : public FileInfo {
 public:
  mtimeFileInfo(FileInfoPtr info, base::Time mtime)
      : info_(std::move(info)), mtime_(std::move(mtime)) {}
  std::string Name() const override { return info_->Name(); }
  int64_t Size() const override { return info_->Size(); }
  FileMode Mode() const override { return info_->Mode(); }
  base::Time ModTime() const override { return mtime_; }

 private:
  const FileInfoPtr info_;
  const base::Time mtime_;
};

}  // namespace

std::string encodeMtime(const dbMtime& m) {
  std::string out;
  appendTime(out, m.real);
  appendTime(out, m.virtual_);
  return out;
}

std::optional<dbMtime> decodeMtime(std::string_view value) {
  size_t half = value.size() / 2;
  auto real = decodeTime(value.substr(0, half));
  auto virt = decodeTime(value.substr(half));
  if (!real || !virt) return std::nullopt;
  return dbMtime{*real, *virt};
}

MtimeFSOption WithCaseInsensitivity() {
  return [](MtimeFS& fs) { fs.caseInsensitive_ = true; };
}

MtimeFS::MtimeFS(std::shared_ptr<Filesystem> fs, std::shared_ptr<Database> db)
    : ForwardingFilesystem(std::move(fs)), db_(std::move(db)) {}

std::shared_ptr<MtimeFS> NewMtimeFS(std::shared_ptr<Filesystem> fs, std::shared_ptr<Database> db,
                                    const std::vector<MtimeFSOption>& options) {
  auto m = std::make_shared<MtimeFS>(std::move(fs), std::move(db));
  for (const auto& opt : options) opt(*m);
  return m;
}

std::string MtimeFS::key(std::string_view name) const {
  return caseInsensitive_ ? UnicodeLowercase(name) : std::string(name);
}

base::Error MtimeFS::Chtimes(std::string_view name, const base::Time& atime,
                             const base::Time& mtime) {
  // What counts is the time the disk shows afterwards, not whether the
  // change was accepted.
  (void)next().Chtimes(name, atime, mtime);
  auto info = next().Lstat(name);
  if (!info) return info.error();
  dbMtime m{(*info)->ModTime(), mtime};
  const std::string k = key(name);
  if (m.real.Equal(m.virtual_)) {
    // Most disks keep the time asked for and most paths never had a record:
    // a look-up costs far less than a write of the store, which every
    // pulled file would otherwise make.
    if (db_->Bytes(k)) db_->Delete(k);
  } else {
    db_->PutBytes(k, encodeMtime(m));
  }
  return {};
}

base::Result<FileInfoPtr> MtimeFS::Lstat(std::string_view name) {
  auto info = next().Lstat(name);
  if (!info) return info;
  return overlaid(name, std::move(*info));
}

base::Result<FileInfoPtr> MtimeFS::LstatWalked(std::string_view name, const FileInfoPtr& walked) {
  auto info = next().LstatWalked(name, walked);
  if (!info) return info;
  return overlaid(name, std::move(*info));
}

FileInfoPtr MtimeFS::overlaid(std::string_view name, FileInfoPtr info) {
  auto stored = db_->Bytes(key(name));
  if (!stored) return info;
  auto m = decodeMtime(*stored);
  if (!m || !(info->ModTime() == m->real)) return info;
  return std::make_shared<mtimeFileInfo>(std::move(info), m->virtual_);
}

}  // namespace tw::fs
