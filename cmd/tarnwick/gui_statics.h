// The static asset server: answers every GUI request the REST routes do
// not take, from the embedded asset table or from the override directory
// on disk, which wins. Knows the current theme (falling back to
// "default"), lists the themes, sends stored gzip bytes as they are to
// clients that take them, and joins several files into one answer. Made
// once per REST service; survives its runs. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auto/assets.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "sync/sync.h"

namespace tw::tarnwick {

// The theme every file falls back to.
inline constexpr std::string_view kDefaultTheme = "default";

class staticsServer {
 public:
  // assets: key (theme "/" path) to gzip member; generated: the table's
  // generation time. The theme list is fixed here: the table's themes,
  // then the directories of assetDir ("" for none).
  staticsServer(std::string theme, std::string assetDir, auto_::AssetMap assets,
                base::Time generated);
  staticsServer(const staticsServer&) = delete;
  staticsServer& operator=(const staticsServer&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void serveAsset(http::ResponseWriter& w, http::Request& r);
  void serveThemes(http::ResponseWriter& w, http::Request& r);
  void serverConcatAsset(http::ResponseWriter& w, http::Request& r);
  void setTheme(std::string theme);
  std::string String() const;
  const std::vector<std::string>& availableThemes() const { return availableThemes_; }

 private:
  // The theme as a plain directory name: one that is empty, "." or "..",
  // or holds "/" or NUL, reads as "default".
  std::string theme() const;
  // Writes one name of a concatenation into w; false when found nowhere.
  bool concatOne(http::ResponseWriter& w, const std::string& theme, const std::string& dir,
                 const std::string& name, bool& typed);

  // Set at construction.
  const std::string assetDir_;
  const auto_::AssetMap assets_;
  const base::Time generated_;
  const std::string etag_, lastModified_;
  std::vector<std::string> availableThemes_;

  mutable sync::RWMutex mut_;
  std::string theme_;  // guarded by mut_
};

// The server over the program's embedded table.
std::shared_ptr<staticsServer> newStaticsServer(std::string theme, std::string assetDir);

// The content type of a file name by its extension, "" when unknown.
std::string mimeTypeForFile(std::string_view file);

}  // namespace tw::tarnwick
