// Size: a quantity with a unit, as free-space limits are written ("1 %",
// "5 G"). Units are not validated: only the first letter of the unit scales
// the value, and a "%" anywhere makes it a percentage. A plain value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "util/fields.h"

namespace tw::config {

struct Size {
  double Value = 0;
  std::string Unit;

  // The value in base units: times 1000, 1000^2, 1000^3 or 1000^4 when the
  // unit begins with k, m, g or t (either case); the value itself otherwise.
  double BaseValue() const;
  bool Percentage() const;
  // Shortest exact decimal value, a blank and the unit: "1 %", "1e+06 k".
  std::string String() const;

  // Stored keys of both fields.
  static const util::Schema& Describe();

  // The default filler's hook: ParseSize of the declared default.
  static base::Result<Size> ParseDefault(std::string_view text);

  friend bool operator==(const Size&, const Size&) = default;
};

// Parses "<number> <unit>" after trimming white space. The number is the
// longest prefix of digits, "." and ",", with an exponent ("e", an optional
// sign, digits) when one follows; blanks after it are skipped and the rest
// is the unit. The empty text is 0 without a unit; a number that
// does not parse (a comma, or no digits) is an error.
base::Result<Size> ParseSize(std::string_view text);

// Go-style shortest text of a double ("%v"): exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "2.5e-05").
std::string formatFloat(double v);

}  // namespace tw::config
