#include "dialer/lookup.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/conn.h"

namespace tw::dialer {

namespace {

base::Error lookupError(const std::string& what, int rc, int err) {
  std::string why = rc == EAI_SYSTEM ? base::ErrnoText(err) : ::gai_strerror(rc);
  return base::NewError("lookup " + what + ": " + why);
}

// Shared by the caller and the lookup thread; whichever is last frees it.
struct pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu: the caller stopped waiting
  int rc = 0;
  int err = 0;
  addrinfo* list = nullptr;
};

}  // namespace

base::Result<AddrInfoList> LookupWithin(
    Resolver resolve, const std::string& what,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    addrinfo* list = nullptr;
    if (int rc = resolve(&list); rc != 0) return base::Fail(lookupError(what, rc, errno));
    return AddrInfoList(list);
  }

  auto p = std::make_shared<pending>();
  std::thread([p, resolve = std::move(resolve)] {
    addrinfo* list = nullptr;
    int rc = resolve(&list);
    int err = errno;
    std::lock_guard lk(p->mu);
    if (p->abandoned) {
      if (rc == 0 && list != nullptr) ::freeaddrinfo(list);
      return;
    }
    p->rc = rc;
    p->err = err;
    p->list = rc == 0 ? list : nullptr;
    p->done = true;
    p->cv.notify_all();
  }).detach();

  std::unique_lock lk(p->mu);
  if (!p->cv.wait_until(lk, *deadline, [&] { return p->done; })) {
    p->abandoned = true;
    return base::Fail(base::Wrap(net::ErrDeadline, "lookup " + what));
  }
  if (p->rc != 0) return base::Fail(lookupError(what, p->rc, p->err));
  return AddrInfoList(p->list);
}

}  // namespace tw::dialer
