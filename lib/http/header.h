// Header: the fields of one HTTP request or response, in the order they
// were added. Names compare without regard to letter case and keep the
// spelling they were given. A plain value; one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// s without the blanks and tabs that may surround a header value or one of
// its parts.
std::string_view TrimBlanks(std::string_view s);

// Header names are case-insensitive ASCII.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tw::http
