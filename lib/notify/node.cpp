/*
 * Makes, finds and walks the nodes of a directory tree. Add and WalkPath cut a path into elements
 * and step down one child at a time, Add making what is missing and WalkPath failing on it. AddDir
 * follows the directories on disk and adds nodes as it goes, while Walk stays with the nodes that
 * exist. These two keep an explicit stack and call fn on a node before they look at its children.
 */
#include "notify/node.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "notify/util.h"

namespace tw::notify {

namespace {

// The next element of rest, which loses it and its "/".
std::string_view nextElement(std::string_view* rest) {
  // Without a "/" the whole rest is the element and rest becomes empty: "a/b" gives "a" and then
  // "b".
  size_t i = rest->find('/');
  std::string_view elem = rest->substr(0, i);
  rest->remove_prefix(i == std::string_view::npos ? rest->size() : i + 1);
  return elem;
}

std::string childName(const node& parent, std::string_view elem) {
  std::string name = parent.Name;
  name.push_back('/');
  name.append(elem);
  return name;
}

// An existing child is returned as it is, and name is dropped. Children are held by pointer, so a
// returned reference survives later growth of the map.
node& childOf(node& parent, std::string_view elem, std::string name) {
  auto& slot = parent.Child[std::string(elem)];
  if (!slot) slot = std::make_unique<node>(std::move(name));
  return *slot;
}

struct dirEntry {
  std::string name;
  unsigned char type;  // DT_* of the listing; DT_UNKNOWN asks lstat
};

base::Error readDir(const std::string& path, std::vector<dirEntry>* out) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::SysError("open " + path, errno);
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::SysError("readdirent " + path, err);
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out->push_back({std::string(name), e->d_type});
  }
}

}  // namespace

// Demanding a "/" right after the name keeps "/ab" from counting as below "/a".
bool node::relative(std::string_view path, std::string_view* rest) const {
  if (path == Name) {
    *rest = std::string_view();
    return true;
  }
  // The root's empty name admits every absolute path.
  if (path.size() <= Name.size() || !path.starts_with(Name) || path[Name.size()] != '/') {
    return false;
  }
  *rest = path.substr(Name.size() + 1);
  return true;
}

node& node::Add(std::string_view path) {
  std::string_view rest;
  if (!relative(path, &rest))
    base::Bug("notify: node " + Name + " cannot hold " + std::string(path));
  if (path == Name) return childOf(*this, "", Name);
  node* nd = this;
  while (true) {
    std::string_view elem = nextElement(&rest);
    nd = &childOf(*nd, elem, childName(*nd, elem));
    if (rest.empty()) return *nd;
  }
}

base::Error node::AddDir(const walkFunc& fn, const DoNotWatchFn& doNotWatch) {
  std::vector<node*> stack{this};
  std::vector<dirEntry> entries;
  while (!stack.empty()) {
    node* nd = stack.back();
    stack.pop_back();
    if (base::Error err = fn(*nd)) {
      if (err == errSkip) continue;
      return pathError("error while traversing", nd->Name, err);
    }
    entries.clear();
    // fn has already run for this directory, so a watch that it sets covers entries that appear
    // during the listing.
    if (base::Error err = readDir(nd->Name, &entries)) return err;
    for (const auto& e : entries) {
      std::string p = childName(*nd, e.name);
      // The filter sees files too, as it is asked before the type is looked at; the starting node
      // is not put to it.
      if (doNotWatch && doNotWatch(p)) continue;
      bool isDir = e.type == DT_DIR;
      // Some file systems give no type. lstat does not follow a symbolic link, so a link to a
      // directory is left out here as well.
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return base::SysError("lstat " + p, errno);
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) stack.push_back(&childOf(*nd, e.name, std::move(p)));
    }
  }
  return {};
}

base::Error node::Walk(const walkFunc& fn, const DoNotWatchFn& doNotWatch) {
  std::vector<node*> stack{this};
  while (!stack.empty()) {
    node* nd = stack.back();
    stack.pop_back();
    if (base::Error err = fn(*nd)) {
      if (err == errSkip) continue;
      return err;
    }
    // Children are read after fn, so fn may change those of its own node; nodes already on the
    // stack must stay alive.
    for (auto& [elem, child] : nd->Child) {
      if (elem.empty()) continue;
      if (doNotWatch && doNotWatch(child->Name)) continue;
      stack.push_back(child.get());
    }
  }
  return {};
}

base::Error node::WalkPath(std::string_view path, const walkPathFunc& fn) {
  std::string_view rest;
  if (!relative(path, &rest)) {
    return pathError("Node", path, base::ErrnoError(ENOENT));
  }
  // An empty result means go on; a value ends the walk, with errSkip turned into success.
  auto visit = [&](node& nd, bool isbase) -> std::optional<base::Error> {
    base::Error err = fn(nd, isbase);
    if (!err) return std::nullopt;
    if (err == errSkip) return base::Error();
    return err;
  };
  if (rest.empty()) return visit(*this, true).value_or(base::Error());
  node* nd = this;
  while (true) {
    std::string_view elem = nextElement(&rest);
    if (rest.empty()) {
      // elem is the last element: its parent, then the node itself.
      if (auto r = visit(*nd, false)) return *r;
      auto it = nd->Child.find(std::string(elem));
      if (it == nd->Child.end()) return pathError("Node", path, base::ErrnoError(ENOENT));
      return visit(*it->second, true).value_or(base::Error());
    }
    if (auto r = visit(*nd, false)) return *r;
    auto it = nd->Child.find(std::string(elem));
    if (it == nd->Child.end()) {
      // Cuts off the unread rest and the slash before it: for "/a/x/y/z" with x missing, rest is
      // "y/z", and 8 - 3 - 1 = 4 characters remain, "/a/x".
      std::string_view prefix = path.substr(0, path.size() - rest.size() - 1);
      return pathError("Node", prefix, base::ErrnoError(ENOENT));
    }
    nd = it->second.get();
  }
}

}  // namespace tw::notify
