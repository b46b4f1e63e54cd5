// PullOrder: the order in which a folder pulls needed files. Stored as its
// integer in the MessagePack file and as its name in XML and JSON; reading
// a name never fails (an unknown name reads as random).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::config {

enum class PullOrder : int32_t {
  kRandom = 0,
  kAlphabetic = 1,
  kSmallestFirst = 2,
  kLargestFirst = 3,
  kOldestFirst = 4,
  kNewestFirst = 5,
};

// "random", "alphabetic", "smallestFirst", "largestFirst", "oldestFirst",
// "newestFirst"; "unknown" for any other value.
std::string_view String(PullOrder o);
inline std::string MarshalText(PullOrder o) { return std::string(String(o)); }
// Exact names only (case matters); anything else gives random.
PullOrder UnmarshalPullOrder(std::string_view text);

}  // namespace tw::config
