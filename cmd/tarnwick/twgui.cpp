// The piecewise configuration posts of the GUI: one folder, the GUI and
// options sections with the own device's name, and removing one folder.
// Each holds the REST configuration lock from the body read until the
// change is applied by every subscriber and saved.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "config/storedforms.h"
#include "gui.h"
#include "logging.h"

namespace tw::tarnwick {

namespace {

// Waits for the subscribers, saves, and answers a failure of the save.
void applyAndSave(config::Wrapper& cfg, const config::Waiter& waiter, http::ResponseWriter& w) {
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
  std::lock_guard lk(systemConfigMut_);
  auto body = readPosted(w, r, "read posted folder:");
  if (!body) return;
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
  config::Configuration doc = d_.cfg->RawCopy();
  const std::string currentPassword = doc.GUI.Password;
  // Each section is decoded over its current values: what the body leaves
  // out stays as it is.
  std::string deviceName;
  base::Error err;
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) {
      err = base::NewError(std::string("expected an object, got ") + j.type_name());
    } else {
      if (auto g = j.find("gui"); g != j.end() && !g->is_null()) {
        err = config::DecodeJSONRecord(g->dump(), doc.GUI);
      }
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
  doc.Options.ReleasesURL = std::string(config::kDefaultReleasesURL);
  doc.Options.RelaysEnabled = true;
  auto pw = passwordToStore(doc.GUI.Password, currentPassword);
  if (!pw) {
    mainLogger().Warnln("bcrypting password:", pw.error());
    http::Error(w, pw.error().Text(), 500);
    return;
  }
  doc.GUI.Password = std::move(*pw);
  if (!deviceName.empty()) {
    if (doc.Devices) {
      for (auto& d : *doc.Devices) {
        if (d.DeviceID == d_.id) d.Name = deviceName;
      }
    }
  }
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
  if (f == j.end() || (f->is_string() && f->get_ref<const std::string&>().empty())) {
    http::Error(w, "param need folder id", 404);
    return;
  }
  config::Configuration doc = d_.cfg->RawCopy();
  auto& folders = doc.Folders;
  bool found = false;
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
  auto res = d_.cfg->Replace(std::move(doc));
  if (res.err) {
    mainLogger().Warnln("Replacing config:", res.err);
    http::Error(w, res.err.Text(), 500);
    return;
  }
  applyAndSave(*d_.cfg, res.waiter, w);
}

}  // namespace tw::tarnwick
