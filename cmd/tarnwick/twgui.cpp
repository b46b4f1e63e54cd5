// The GUI's own endpoints beside the general REST API.
// The piecewise configuration posts: one folder, the GUI and options
// sections with the own device's name, and removing one folder. Each holds
// the REST configuration lock from the body read until the change is
// applied by every subscriber and saved.
// The folder picker and storage places, folder secrets, opening a folder on
// the desktop, the address lookup and the custom discovery file; none of
// these takes the configuration lock.
#include "twgui.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "config/storedforms.h"
#include "foldersecret/secret.h"
#include "fs/filesystem.h"
#include "fs/util.h"
#include "gopen/gopen.h"
#include "gui.h"
#include "gui_browse.h"
#include "http/query.h"
#include "httpclient/client.h"
#include "logging.h"
#include "osutil/atomic.h"
#include "util/json.h"
#include "util/utils.h"
#include "versioner/util.h"

#ifndef TW_IP_LOOKUP_URL
#define TW_IP_LOOKUP_URL ""
#endif

namespace tw::tarnwick {

namespace {

// Waits for the subscribers, saves, and answers a failure of the save.
void applyAndSave(config::Wrapper& cfg, const config::Waiter& waiter, http::ResponseWriter& w) {
  // Callers have already put the change into the running configuration, so a failed save does not
  // take it back: the client gets a 500 while the change stays in effect in memory. On success
  // nothing is written here.
  waiter.Wait();
  if (auto err = cfg.Save()) {
    mainLogger().Warnln("Saving config:", err);
    http::Error(w, err.Text(), 500);
  }
}

// The posted body, or nullopt once answered: 413 past the server's cap,
// 400 with the warning when the client did not send it all.
std::optional<std::string> readPosted(http::ResponseWriter& w, http::Request& r,
                                      std::string_view warning) {
  auto body = r.ReadBody();
  if (body) return std::move(*body);
  // Only a body that failed for another reason than its size is logged. In both cases the answer
  // is already out, so callers just return.
  if (base::Is(body.error(), http::ErrBodyTooLarge)) {
    http::Error(w, body.error().Text(), 413);
  } else {
    mainLogger().Warnln(warning, body.error());
    http::Error(w, body.error().Text(), 400);
  }
  return std::nullopt;
}

}  // namespace

void apiService::postConfigFolder(http::ResponseWriter& w, http::Request& r) {
  // Taken before the body is read, so a second post cannot slip in between this one's look at the
  // stored folder and its save.
  std::lock_guard lk(systemConfigMut_);
  auto body = readPosted(w, r, "read posted folder:");
  if (!body) return;
  // Decoded into a fresh record, unlike the options post: a field missing from the body does not
  // keep its stored value. The device list is the exception for a folder that exists already; a
  // new folder ID keeps the devices posted with it.
  config::FolderConfiguration folder;
  if (auto err = config::DecodeJSONRecord(*body, folder)) {
    mainLogger().Warnln("Decoding posted folder:", err);
    http::Error(w, err.Text(), 400);
    return;
  }
  // Sharing is never changed here.
  if (auto [existing, ok] = d_.cfg->Folder(folder.ID); ok) folder.Devices = existing.Devices;
  auto res = d_.cfg->SetFolder(folder);
  if (res.err) {
    mainLogger().Warnln("Setting posted folder:", res.err);
    http::Error(w, res.err.Text(), 500);
    return;
  }
  applyAndSave(*d_.cfg, res.waiter, w);
}

void apiService::postConfigOptions(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lk(systemConfigMut_);
  auto body = readPosted(w, r, "read posted options:");
  if (!body) return;
  // All edits go to this copy. Each early return before Replace therefore leaves the running
  // configuration as it was, even when the first section decoded and the second failed.
  config::Configuration doc = d_.cfg->RawCopy();
  // Must be taken before decoding, which may overwrite doc.GUI.Password; passwordToStore needs
  // both the old and the posted value.
  const std::string currentPassword = doc.GUI.Password;
  // Each section is decoded over its current values: what the body leaves
  // out stays as it is.
  std::string deviceName;
  base::Error err;
  try {
    auto parsed = util::ParseJSON(*body);
    if (!parsed) {
      err = parsed.error();
    } else if (const auto& j = *parsed; !j.is_object()) {
      err = base::NewError(std::string("expected an object, got ") + j.type_name());
    } else {
      // A null section counts as absent. With {"gui": null, "deviceName": "nas"} the GUI settings
      // stay and only the name is taken from the body. The section is turned back into text
      // because the record decoder takes text.
      if (auto g = j.find("gui"); g != j.end() && !g->is_null()) {
        err = config::DecodeJSONRecord(g->dump(), doc.GUI);
      }
      // The check of err keeps the first failure: once the GUI section is refused, neither the
      // options nor the device name is looked at.
      if (auto o = j.find("options"); !err && o != j.end() && !o->is_null()) {
        err = config::DecodeJSONRecord(o->dump(), doc.Options);
      }
      if (auto n = j.find("deviceName"); !err && n != j.end() && !n->is_null()) {
        if (!n->is_string()) {
          err = base::NewError(std::string("deviceName: expected a string, got ") + n->type_name());
        } else {
          deviceName = n->get<std::string>();
        }
      }
    }
  } catch (const std::exception& e) {
    err = base::NewError(e.what());
  }
  if (err) {
    mainLogger().Warnln("Decoding posted options:", err);
    http::Error(w, err.Text(), 400);
    return;
  }
  // Set after decoding, so whatever the body says about these two options is overridden on each
  // post.
  doc.Options.ReleasesURL = std::string(config::kDefaultReleasesURL);
  doc.Options.RelaysEnabled = true;
  auto pw = passwordToStore(doc.GUI.Password, currentPassword);
  if (!pw) {
    mainLogger().Warnln("bcrypting password:", pw.error());
    http::Error(w, pw.error().Text(), 500);
    return;
  }
  doc.GUI.Password = std::move(*pw);
  // An empty or missing name means no change, so the device name cannot be cleared through this
  // post.
  if (!deviceName.empty()) {
    if (doc.Devices) {
      for (auto& d : *doc.Devices) {
        if (d.DeviceID == d_.id) d.Name = deviceName;
      }
    }
  }
  // The whole document is replaced at once, so the GUI, options and name changes take effect
  // together or, on an error, are answered with a 500.
  auto res = d_.cfg->Replace(std::move(doc));
  if (res.err) {
    mainLogger().Warnln("update options config:", res.err);
    http::Error(w, res.err.Text(), 500);
    return;
  }
  applyAndSave(*d_.cfg, res.waiter, w);
}

void apiService::postConfigDeleteFolder(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lk(systemConfigMut_);
  auto body = readPosted(w, r, "postConfigDeleteFolder read posted config:");
  if (!body) return;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    mainLogger().Warnln("postConfigDeleteFolder Decoding:", e.what());
    http::Error(w, e.what(), 400);
    return;
  }
  if (!j.is_object()) {
    std::string text = std::string("expected an object, got ") + j.type_name();
    mainLogger().Warnln("postConfigDeleteFolder Decoding:", text);
    http::Error(w, text, 400);
    return;
  }
  auto f = j.find("folder");
  // The type is tested before get_ref, which throws on a value that is not a string. A missing or
  // empty "folder" is answered here; a number or an object passes on and ends as "folder not
  // found" below.
  if (f == j.end() || (f->is_string() && f->get_ref<const std::string&>().empty())) {
    http::Error(w, "param need folder id", 404);
    return;
  }
  config::Configuration doc = d_.cfg->RawCopy();
  auto& folders = doc.Folders;
  bool found = false;
  // The folder list is optional: without one the search is skipped and the answer is the same 404
  // as for an unknown ID.
  if (f->is_string() && folders) {
    auto it = std::find_if(folders->begin(), folders->end(), [&](const auto& folder) {
      return folder.ID == f->get_ref<const std::string&>();
    });
    if (it != folders->end()) {
      folders->erase(it);
      found = true;
    }
  }
  if (!found) {
    http::Error(w, "folder not found", 404);
    return;
  }
  // Reached only when a folder was erased from the copy, so a request that matches nothing never
  // triggers a replace or a save.
  auto res = d_.cfg->Replace(std::move(doc));
  if (res.err) {
    mainLogger().Warnln("Replacing config:", res.err);
    http::Error(w, res.err.Text(), 500);
    return;
  }
  applyAndSave(*d_.cfg, res.waiter, w);
}

// ---- Joined assets ----

struct gzipResponseWriter::zstate {
  // Zeroed because deflateInit2 reads the allocator fields; null ones select zlib's own allocator.
  z_stream z{};
};

gzipResponseWriter::gzipResponseWriter(http::ResponseWriter& w, int level)
    : w_(w), z_(std::make_unique<zstate>()) {
  // 15 window bits plus 16: a gzip wrapper.
  if (deflateInit2(&z_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    base::Bug("gzip: deflateInit2 failed");
  }
}

// Only frees the zlib state. Output still pending is dropped and no gzip trailer is written, so
// Close has to be called first for a complete stream.
gzipResponseWriter::~gzipResponseWriter() { deflateEnd(&z_->z); }

// Runs deflate until it leaves room in the buffer, which shows that nothing more is pending. For
// 40000 bytes of output the rounds write 16384, 16384 and 7232 bytes, and the third ends the loop.
// An error from the underlying writer stops it at once.
base::Error gzipResponseWriter::deflateInto(int flush) {
  char buf[16384];
  do {
    z_->z.next_out = reinterpret_cast<Bytef*>(buf);
    z_->z.avail_out = sizeof buf;
    const int rc = deflate(&z_->z, flush);
    // Only this code is an error. When output ended exactly at the buffer's end, the extra round
    // may return Z_BUF_ERROR, which just means there was nothing left to do; n is then 0 and
    // nothing is written.
    if (rc == Z_STREAM_ERROR) return base::NewError("gzip: stream error");
    if (const size_t n = sizeof buf - z_->z.avail_out; n > 0) {
      if (auto err = w_.Write(std::string_view(buf, n))) return err;
    }
  } while (z_->z.avail_out == 0 || (flush == Z_FINISH && z_->z.avail_in != 0));
  return {};
}

base::Error gzipResponseWriter::Write(std::string_view data) {
  if (closed_) return base::NewError("gzip: write after close");
  wrote_ = true;
  // The cast is only for zlib's pointer type; deflate does not change its input. The input is
  // consumed before deflateInto returns successfully, so the caller's data need not outlive the
  // call.
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->z.avail_in = static_cast<uInt>(data.size());
  return deflateInto(Z_NO_FLUSH);
}

base::Error gzipResponseWriter::Flush() {
  // A sync flush pushes out what zlib holds back, so the client can unpack everything written so
  // far. Before the first write it is skipped, as it would emit a gzip header for a body that may
  // stay empty.
  if (!closed_ && wrote_) {
    if (auto err = deflateInto(Z_SYNC_FLUSH)) return err;
  }
  return w_.Flush();
}

base::Error gzipResponseWriter::Close() {
  // Without a write nothing is finished, so an empty response stays free of gzip bytes. A second
  // call does nothing, even if the first one failed, because closed_ is set before the final
  // deflate.
  if (closed_ || !wrote_) return {};
  closed_ = true;
  z_->z.next_in = nullptr;
  z_->z.avail_in = 0;
  return deflateInto(Z_FINISH);
}

// ---- Folder picker and storage places ----

bool twFileExists(const std::string& path) {
  // Follows symbolic links and accepts any kind of file, not just regular ones. A dangling link or
  // a path that may not be searched counts as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool twFolderReadable(const std::string& path) {
  std::string p = path;
  if (!p.ends_with('/')) p.push_back('/');
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end.
  // Clearing it first tells the two apart, so an empty directory still counts as readable. The
  // result is taken before closedir, which may change errno.
  errno = 0;
  // Only the names of the root itself are read.
  bool ok = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

namespace {

// The paths carry no prefix: rootPrefix is used only for looking at the disk, here and in the
// caller, and never reaches the client. The order of this list is the order in the answer.
std::vector<storagePlace> storageCandidates(const std::string& rootPrefix) {
  std::vector<storagePlace> c = {
      {"/", "根 /"},
      {"/mnt", "/mnt"},
      {"/media", "/media"},
      {"/storage/emulated/0", "内置SD卡 /storage/emulated/0"},
      {"/storage/extSdCard", "外置SD卡 /storage/extSdCard"},
      {"/userdisk", "/userdisk"},
      {"/userdisks", "/userdisks"},
  };
  for (int i = 1; i <= 20; i++) {
    const std::string p = "/volume" + std::to_string(i);
    c.push_back({p, "群晖 " + p});
  }
  c.push_back({"/share", "/share"});
  c.push_back({"/nfs", "/nfs"});
  c.push_back({"/Volumes", "MacOS /Volumes"});
  // Tested once up front, which spares 52 probes (26 letters, each as a disk such as sda and a
  // first partition such as sda1) where the directory does not exist.
  if (twFileExists(rootPrefix + "/extdisks")) {
    for (char letter = 'a'; letter <= 'z'; letter++) {
      for (const std::string& p :
           {fmt::format("/extdisks/sd{}", letter), fmt::format("/extdisks/sd{}1", letter)}) {
        c.push_back({p, p});
      }
    }
  }
  return c;
}

}  // namespace

// Known places come first, then mounts, each kept only if its directory can be read. If the mount
// table cannot be had, the known places found so far are still returned.
std::vector<storagePlace> probeFileStorePaths(const storageProbe& p) {
  std::vector<storagePlace> out;
  for (auto& c : storageCandidates(p.rootPrefix)) {
    if (twFolderReadable(p.rootPrefix + c.path)) out.push_back(std::move(c));
  }
  auto mounts = p.mounts ? p.mounts() : util::mount::List();
  if (!mounts) return out;
  for (const auto& m : *mounts) {
    // A device that starts with a slash leaves out proc, tmpfs and network mounts such as
    // host:/export. The type is compared whole, so "fuse" is dropped but "fuseblk" stays.
    if (!m.Device.starts_with('/') || m.Type == "fuse") continue;
    if (std::find(m.Opts.begin(), m.Opts.end(), "rw") == m.Opts.end()) continue;
    if (!twFolderReadable(p.rootPrefix + m.Path)) continue;
    out.push_back({m.Path, m.Device});
  }
  return out;
}

void apiService::getSystemBrowse(http::ResponseWriter& w, http::Request& r) {
  // Every "filesystem" value selects the basic filesystem, the only one.
  auto list = browseFiles(r.Query("current"));
  // A listing that failed is answered as JSON null, not as an HTTP error.
  sendJSON(w, list ? nlohmann::json(*list) : nlohmann::json());
}

namespace {

nlohmann::json getdirFailure(std::string_view what, const base::Error& err) {
  return {{"status", "error"}, {"faultMsg", what}, {"faultDetails", err.Text()}};
}

nlohmann::json dirEntry(const std::string& name) {
  return {{"folder", true}, {"name", name}, {"type", "d"}};
}

}  // namespace

void apiService::getSystemGetdir(http::ResponseWriter& w, http::Request& r) {
  const std::string current = r.Query("current");
  nlohmann::json data = nlohmann::json::array();
  if (current.empty()) {
    auto roots = fs::NewFilesystem(fs::FilesystemTypeBasic, "")->Roots();
    if (!roots) return sendJSON(w, getdirFailure("get roots", roots.error()));
    for (const auto& root : *roots) data.push_back(dirEntry(root));
    return sendJSON(w, {{"status", "ok"}, {"data", std::move(data)}});
  }
  const std::string path = fs::ExpandTilde(current).value_or("");
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, path);
  // Checked before the glob, so a path that cannot be reached is reported as a stat error of its
  // own rather than depending on what the glob makes of it.
  if (auto st = fsys->Stat("."); !st) return sendJSON(w, getdirFailure("stat error", st.error()));
  auto g = fsys->Glob("*");
  if (g.err) {
    mainLogger().Warnf("read folder {} error {}", path, g.err);
    return sendJSON(w, getdirFailure("glob error", g.err));
  }
  for (const auto& m : g.matches) {
    // Names with a leading dot or "@" are left out. Of the rest only folders are listed, and an
    // entry that cannot be read, for instance one that vanished since the glob, is skipped without
    // failing the answer.
    if (m.starts_with('.') || m.starts_with('@')) continue;
    auto st = fsys->Stat(m);
    if (st && (*st)->IsDir()) data.push_back(dirEntry(m));
  }
  sendJSON(w, {{"status", "ok"}, {"data", std::move(data)}});
}

void apiService::postSystemAdddir(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody();
  if (!body) {
    http::Error(w, body.error().Text(), base::Is(body.error(), http::ErrBodyTooLarge) ? 413 : 500);
    return;
  }
  std::string path;
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) {
      http::Error(w, std::string("expected an object of texts, got ") + j.type_name(), 500);
      return;
    }
    // Every member is checked, not just "path": one value of another type refuses the whole
    // request before anything is created. It also means the get below cannot meet a wrong type.
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        http::Error(w, "expected a text for \"" + k + "\", got " + v.type_name(), 500);
        return;
      }
    }
    if (auto p = j.find("path"); p != j.end()) path = p->get<std::string>();
  } catch (const std::exception& e) {
    http::Error(w, e.what(), 500);
    return;
  }
  // The path is echoed, and one of the two texts is filled in below. A missing "path" or a failed
  // mkdir is thus told in the JSON body, unlike a malformed request.
  nlohmann::json res = {{"error", ""}, {"success", ""}, {"path", path}};
  if (path.empty()) {
    res["error"] = "无效的目录路径";
  } else if (auto err = fs::NewFilesystem(fs::FilesystemTypeBasic, path)->MkdirAll(".", 0755)) {
    mainLogger().Warnf("mkdir error {}", err);
    res["error"] = err.Text();
  } else {
    res["success"] = "目录创建成功";
  }
  sendJSON(w, res);
}

void apiService::getSystemStoreages(http::ResponseWriter& w, http::Request&) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : probeFileStorePaths(d_.storage)) {
    out.push_back({{"path", p.path}, {"title", p.title}});
  }
  sendJSON(w, out);
}

// ---- Folder secrets and opening a folder ----

void apiService::getFolderSecretString(http::ResponseWriter& w, http::Request&) {
  // Each call makes a new key and stores nothing, so the two secrets exist only in this answer
  // until the client uses them.
  auto key = foldersecret::NewSecretKey();
  auto rw = key->WriteSecret();
  auto ro = key->ReadSecret();
  if (!rw || !ro) {
    http::Error(w, (rw ? ro.error() : rw.error()).Text(), 500);
    return;
  }
  sendJSON(w, {{"readWriteSecret", *rw}, {"readOnlySecret", *ro}});
}

void apiService::getFolderSecretValidate(http::ResponseWriter& w, http::Request& r) {
  auto key = foldersecret::FromString(r.Query("key"));
  // A bad key is a normal result of this check, so it is reported in the JSON instead of as an
  // HTTP error.
  if (!key) return sendJSON(w, {{"validate", false}, {"error", key.error().Text()}});
  const bool rw = (*key)->Writeable();
  // A secret the key cannot give becomes an empty text, so one that is missing does not fail the
  // whole answer.
  sendJSON(w, {{"validate", true},
               {"error", ""},
               {"perm", rw ? "rw" : "ro"},
               {"readWriteSecret", (*key)->WriteSecret().value_or("")},
               {"readOnlySecret", (*key)->ReadSecret().value_or("")}});
}

void apiService::getOpenFolder(http::ResponseWriter& w, http::Request& r) {
  const std::string folder = r.Query("folder");
  if (folder.empty()) return;
  const bool trash = r.Query("category") == "trash";
  // The Host is the client's to write: the connection itself must come
  // from this machine too.
  if (!addressIsLocalhost(r.RemoteAddr()) || !addressIsLocalhost(r.Host())) {
    mainLogger().Infof("Open Folder: [{}]Remote access UI can not open directory", r.Host());
    return;
  }
  const auto folders = d_.cfg->Folders();
  auto it = folders->find(folder);
  if (it == folders->end()) {
    http::Error(w, "Invalid folder ID", 500);
    return;
  }
  std::string path = it->second.Path;
  if (trash) path = fs::cleanPath(path + "/" + std::string(versioner::kVersionsDir));
  mainLogger().Infof("Open folder [{}]", path);
  // A failure to start the opener is not the client's to see.
  (void)(d_.opener ? d_.opener(path) : gopen::Start(path));
}

// ---- The address lookup ----

namespace {

// Ends the lookup's body once enough of it arrived.
const base::Error errEnoughRead = base::NewError("enough of the answer read");

// The service's answer: a 21-byte prefix, the JSON value, one byte.
constexpr size_t kLookupPrefixBytes = 21;

}  // namespace

void apiService::IPLookup(http::ResponseWriter& w, http::Request& r) {
  // An override that is set wins over the built-in address even when it is empty, which switches
  // the lookup off with a 503.
  const std::string base = d_.ipLookupURL.value_or(TW_IP_LOOKUP_URL);
  if (base.empty()) {
    http::Error(w, kIPLookupNotConfigured, 503);
    return;
  }
  httpclient::Client client(httpclient::Options{.connectTimeout = d_.ipLookupConnectTimeout,
                                                .timeout = d_.ipLookupTimeout});
  std::string got;
  // Escaping keeps the client's text inside the ip parameter; an "&" in it cannot add another one.
  httpclient::Request req{
      .url = base + "/iplookup/iplookup.php?format=js&ip=" + http::QueryEscape(r.Query("ip"))};
  req.bodySink = [&got](std::span<const char> data) -> base::Error {
    // Never appends past the limit, so got.size() cannot exceed it and the subtraction cannot
    // wrap. Reaching the limit returns errEnoughRead, which ends the transfer and is accepted as a
    // success below.
    got.append(data.data(), std::min(data.size(), kIPLookupReadBytes - got.size()));
    return got.size() >= kIPLookupReadBytes ? errEnoughRead : base::Error();
  };
  auto res = client.Do(req);
  if (!res && !base::Is(res.error(), errEnoughRead)) {
    http::Error(w, res.error().Text(), 503);
    return;
  }
  // Guards the length computed below, which would wrap for 21 bytes or fewer. Exactly 22 bytes
  // pass but leave an empty middle, which then fails to parse.
  if (got.size() <= kLookupPrefixBytes) {
    mainLogger().Debugln("bug: " + got);
    http::Error(w, "api response malformat", 503);
    return;
  }
  // For a 30-byte answer this takes 30 - 21 - 1 = 8 bytes from offset 21, leaving out the last
  // byte. It is a view into got, which must stay unchanged until the parse is done.
  const std::string_view middle =
      std::string_view(got).substr(kLookupPrefixBytes, got.size() - kLookupPrefixBytes - 1);
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(middle);
  } catch (const std::exception& e) {
    http::Error(w, e.what(), 503);
    return;
  }
  sendJSON(w, v);
}

// ---- The custom discovery file ----

void apiService::getDiscoveryCustom(http::ResponseWriter& w, http::Request&) {
  // A file that is missing or cannot be read is shown as an empty text.
  sendJSON(w, {{"custom", util::ReadFile(d_.discoveryFile).value_or("")}});
}

void apiService::postDiscoveryCustom(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBodyOrAnswer(w, r);
  if (!body) return;
  std::string custom;
  // The body is a form, and the first "custom" field wins. Without one, custom stays empty and the
  // file is saved empty.
  for (const auto& [k, v] : http::ParseQuery(*body)) {
    if (k == "custom") {
      custom = v;
      break;
    }
  }
  auto writer = osutil::CreateAtomic(d_.discoveryFile);
  if (!writer) {
    mainLogger().Warnf("Open discovery file: {}", writer.error());
    http::Error(w, writer.error().Text(), 500);
    return;
  }
  auto err =
      (*writer)->Write(std::span(reinterpret_cast<const uint8_t*>(custom.data()), custom.size()));
  // Close runs only after a complete write, and its own failure counts as a failed save too.
  if (!err) err = (*writer)->Close();
  if (err) {
    mainLogger().Warnf("Saving discovery file: {}", err);
    http::Error(w, err.Text(), 500);
  }
}

}  // namespace tw::tarnwick
