// External versioning: hands each file to a user-configured command, which
// must move or remove it. The command line is split into words once per
// call and run as an argument list, never through a shell; the words
// "%FOLDER_FILESYSTEM%", "%FOLDER_PATH%" and "%FILE_PATH%" are replaced
// only where they stand as whole words, so the file's path is always
// exactly one argument. Borrows the folder's filesystem (shared). Archive
// may run from several threads at once; each call runs its own command.
#pragma once

#include <memory>
#include <string>

#include "fs/filesystem.h"
#include "versioner/versioner.h"

namespace tw::versioner {

extern const base::Error ErrCommandEmpty;
// "Versioner: command is empty, please enter a valid command"
extern const base::Error ErrFileNotRemoved;
// "Versioner: file was not removed by external script"

// At most this much of the command's output is kept for the debug log; the
// rest is read and dropped, so a chatty command costs no memory.
inline constexpr size_t kMaxCommandOutputBytes = 64 << 10;

class External final : public Versioner {
 public:
  External(std::shared_ptr<fs::Filesystem> folderFs, std::string command);
  External(const External&) = delete;
  External& operator=(const External&) = delete;

  // Runs the command with standard input from /dev/null, standard output
  // and error collected together, in the daemon's working directory, with
  // the daemon's environment less QMGUIAUTH and QMGUIAPIKEY, and waits for
  // it. Fails when it cannot start, exits non-zero or leaves the file.
  base::Error Archive(std::string_view path) override;

  const std::string& command() const { return command_; }
  std::string describe() const;

 private:
  // Set at construction.
  const std::shared_ptr<fs::Filesystem> fs_;
  const std::string command_;
};

// Reads "command" from params.
std::shared_ptr<External> NewExternal(const std::string& folderID,
                                      std::shared_ptr<fs::Filesystem> folderFs,
                                      const Params& params);

}  // namespace tw::versioner
