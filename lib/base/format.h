// fmt support for the base types: {} prints an Error as its text, a Duration
// in its compact form and a Time as its String. Include where such values are
// formatted; fmt/core.h is small enough for headers.
#pragma once

#include <fmt/core.h>

#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

// Lets a type with a String() member print through {}.
#define TW_FORMAT_AS_STRING(Type)                                                 \
  template <>                                                                     \
  struct fmt::formatter<Type> {                                                   \
    template <typename ParseContext>                                              \
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {            \
      return ctx.begin();                                                         \
    }                                                                             \
    template <typename FormatContext>                                             \
    auto format(const Type& v, FormatContext& ctx) const -> decltype(ctx.out()) { \
      std::string s = v.String();                                                 \
      auto out = ctx.out();                                                       \
      for (char c : s) *out++ = c;                                                \
      return out;                                                                 \
    }                                                                             \
  }

TW_FORMAT_AS_STRING(tw::base::Error);
TW_FORMAT_AS_STRING(tw::base::Duration);
TW_FORMAT_AS_STRING(tw::base::Time);
