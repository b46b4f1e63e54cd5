/*
 * Converts pull orders to their names and back by searching one small table in either direction.
 */
#include "config/pullorder.h"

#include <array>
#include <utility>

namespace tw::config {

namespace {

// Both functions read this table, so a new order needs one entry here and a larger array size to
// be written and read alike.
constexpr std::array<std::pair<PullOrder, std::string_view>, 6> kNames = {{
    {PullOrder::kRandom, "random"},
    {PullOrder::kAlphabetic, "alphabetic"},
    {PullOrder::kSmallestFirst, "smallestFirst"},
    {PullOrder::kLargestFirst, "largestFirst"},
    {PullOrder::kOldestFirst, "oldestFirst"},
    {PullOrder::kNewestFirst, "newestFirst"},
}};

}  // namespace

std::string_view String(PullOrder o) {
  for (const auto& [v, name] : kNames) {
    if (v == o) return name;
  }
  return "unknown";
}

PullOrder UnmarshalPullOrder(std::string_view text) {
  for (const auto& [v, name] : kNames) {
    if (name == text) return v;
  }
  return PullOrder::kRandom;
}

}  // namespace tw::config
