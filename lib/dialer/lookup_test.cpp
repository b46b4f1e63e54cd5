#include "dialer/lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "net/conn.h"

namespace tw::dialer {
namespace {

using Clock = std::chrono::steady_clock;

int resolveLoopback(addrinfo** out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  return ::getaddrinfo("127.0.0.1", "22000", &hints, out);
}

TEST(LookupWithin, AnswerBeforeTheDeadlineIsReturned) {
  auto got = LookupWithin(resolveLoopback, "127.0.0.1", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(got->get(), nullptr);
  EXPECT_EQ(got->get()->ai_family, AF_INET);
}

TEST(LookupWithin, FailureNamesTheHostAndTheCause) {
  for (auto deadline : {std::optional<Clock::time_point>(),
                        std::optional(Clock::now() + std::chrono::seconds(30))}) {
    auto got = LookupWithin([](addrinfo**) { return EAI_NONAME; }, "nowhere.invalid", deadline);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              std::string("lookup nowhere.invalid: ") + ::gai_strerror(EAI_NONAME))
        << "with deadline " << deadline.has_value();
  }
}

// A lookup that hangs past the deadline gives up with the deadline error;
// the thread left behind still frees the list it gets later (the leak
// checker of the sanitizer build would report it otherwise).
TEST(LookupWithin, HangingLookupGivesUpAtTheDeadline) {
  std::promise<void> release;
  std::promise<void> finished;
  auto hang = [gate = release.get_future().share(), &finished](addrinfo** out) {
    gate.wait();
    int rc = resolveLoopback(out);
    finished.set_value();
    return rc;
  };
  auto got = LookupWithin(hang, "slow.example", Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), net::ErrDeadline)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "lookup slow.example: i/o timeout");
  auto done = finished.get_future();
  release.set_value();
  done.wait();
}

}  // namespace
}  // namespace tw::dialer
