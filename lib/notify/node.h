// One directory of the watch tree: its absolute path, its watchpoint and its
// child directories by name. Nodes are made on demand by registrations and
// by the tree's walk of created directories; the tree drops nodes that hold
// no registration and no children. Changed only under the tree's write lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "notify/watchpoint.h"

namespace tw::notify {

struct node;
// errSkip: do not descend below this node; another error ends the walk.
using walkFunc = std::function<base::Error(node& nd)>;
// isbase is true for the node of the walked path itself.
using walkPathFunc = std::function<base::Error(node& nd, bool isbase)>;

struct node {
  std::string Name;  // absolute path; "" for the tree's root
  watchpoint Watch;
  std::unordered_map<std::string, std::unique_ptr<node>> Child;

  node() = default;
  explicit node(std::string name) : Name(std::move(name)) {}
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  // The node of path (this node's name or a path below it), made with its
  // missing ancestors. For this node's own name: its child under "".
  node& Add(std::string_view path);
  // Depth first over the directories on disk below this node, making
  // nodes; symbolic links are not followed. fn's errors other than errSkip
  // come back as "error while traversing <name>: <error>"; errors of the
  // disk come back unchanged.
  base::Error AddDir(const walkFunc& fn, const DoNotWatchFn& doNotWatch);
  // Depth first over the existing nodes below this node (skipping children
  // under ""), without touching the disk.
  base::Error Walk(const walkFunc& fn, const DoNotWatchFn& doNotWatch);
  // Visits the nodes from this node down to path; a missing node fails with
  // the path error "Node <prefix>: no such file or directory". errSkip from
  // fn ends the walk with success.
  base::Error WalkPath(std::string_view path, const walkPathFunc& fn);

  // Sets *rest to the part of path below this node's name ("" for the name
  // itself); false when path does not lie at or below it.
  bool relative(std::string_view path, std::string_view* rest) const;
};

}  // namespace tw::notify
