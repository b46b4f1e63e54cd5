#include "osutil/atomic.h"

#include "fs/util.h"
#include "osutil/tempfile.h"

namespace tw::osutil {

const base::Error ErrClosed = base::NewError("write to closed writer");

namespace {

// The directory part of a path ("." when there is none).
std::string dirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  return fs::cleanPath(path.substr(0, i + 1));
}

}  // namespace

AtomicWriter::AtomicWriter(std::shared_ptr<fs::Filesystem> fs, std::string path,
                           std::unique_ptr<fs::File> next)
    : path_(std::move(path)), fs_(std::move(fs)), next_(std::move(next)) {
  nextName_ = next_->Name();
}

base::Error AtomicWriter::Write(std::span<const uint8_t> buf) {
  if (err_) return err_;
  if (auto err = next_->Write(buf)) {
    err_ = err;
    (void)next_->Close();
    next_.reset();
    return err;
  }
  return {};
}

base::Error AtomicWriter::Close() {
  if (err_) return err_;
  // The temporary name goes on every way out; after the rename it no
  // longer exists and the removal fails unnoticed.
  struct RemoveTemp {
    AtomicWriter* w;
    ~RemoveTemp() { (void)w->fs_->Remove(w->nextName_); }
  } removeTemp{this};

  if (auto err = next_->Sync()) return err_ = err;
  auto err = next_->Close();
  next_.reset();
  if (err) return err_ = err;
  if (auto err = fs_->Rename(nextName_, path_)) return err_ = err;
  // Make the rename itself durable; a failure here changes nothing.
  if (auto dir = fs_->Open(dirName(nextName_))) {
    (void)(*dir)->Sync();
    (void)(*dir)->Close();
  }
  err_ = ErrClosed;
  return {};
}

base::Result<std::unique_ptr<AtomicWriter>> CreateAtomicFilesystem(
    std::shared_ptr<fs::Filesystem> fs, std::string_view path) {
  auto f = TempFile(*fs, dirName(path), TempPrefix);
  if (!f) return base::Fail(f.error());
  return std::make_unique<AtomicWriter>(std::move(fs), std::string(path), std::move(*f));
}

base::Result<std::unique_ptr<AtomicWriter>> CreateAtomic(std::string_view path) {
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, dirName(path));
  return CreateAtomicFilesystem(std::move(fs), fs::baseName(path));
}

}  // namespace tw::osutil
