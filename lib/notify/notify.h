// Change watching of directories for the whole process, on top of inotify.
// One process-wide watch tree, made by the first Watch, serves every
// receiver: the folder watches register their folder roots here. Safe from
// any thread; the tree lives until the process ends.
//
// A path ending in "/..." is watched recursively: the directory, every
// directory below it (symbolic links are not followed) and every directory
// created below it later. Events come on the receiver's queue as EventInfo
// with absolute, link-free paths; the queue is never waited on, so a full
// queue loses events. After the kernel dropped events, the receiver gets
// one InQOverflow event whose path is the directory it registered.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "notify/event.h"

namespace tw::notify {

// Registers c for the union of events on path. An empty list registers
// nothing. Errors: a path whose links do not resolve ("canonical ..."), a
// walk that fails ("error while traversing <dir>: <cause>", or the error of
// listing a directory), errUnknownEvent for bits that cannot be asked for.
// Error::Errno() of a failed start is 24 (EMFILE) when the per-user limit of
// inotify instances is reached and 28 (ENOSPC) when the limit of watches is.
// A failed registration may leave some directories watched: call Stop(c).
// A null c ends the process.
base::Error Watch(std::string_view path, const Receiver& c, const std::vector<Event>& events);

// As Watch; directories for which doNotWatch answers true are neither
// descended into nor watched while the registration walks the disk.
// Directories created later are watched whatever it says.
base::Error WatchWithFilter(std::string_view path, const Receiver& c, DoNotWatchFn doNotWatch,
                            const std::vector<Event>& events);

// Takes c out of every registration and removes the kernel watches nobody
// needs any more. After it returns, nothing more is sent on c.
void Stop(const Receiver& c);

}  // namespace tw::notify
