/*
 * Splits text such as "10 MB" into a number and a unit, and turns a size back into text or a plain
 * amount. Parsing keeps the unit as written, without checking it; only BaseValue and Percentage
 * give it a meaning.
 */
#include "config/size.h"

#include <charconv>
#include <cmath>

#include "util/utils.h"

namespace tw::config {

namespace {

// The whole text must be used up: "1,5" and "1.2.3" stop early and are refused, as is an empty
// number.
base::Result<double> parseFloat(std::string_view num) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::NewError("parsing \"" + std::string(num) + "\": value out of range"));
  }
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return base::Fail(base::NewError("parsing \"" + std::string(num) + "\": invalid syntax"));
  }
  return v;
}

}  // namespace

base::Result<Size> ParseSize(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.empty()) return Size{};
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t n = 0;
  while (digit(n) || (n < text.size() && (text[n] == '.' || text[n] == ','))) n++;
  // The exponent String writes for large and small values ("1e+06 k"); an
  // "e" not followed by digits begins the unit.
  if (n > 0 && n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
    size_t e = n + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) e++;
    if (digit(e)) {
      n = e;
      while (digit(n)) n++;
    }
  }
  std::string_view num = text.substr(0, n);
  std::string_view rest = text.substr(n);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto v = parseFloat(num);
  if (!v) return base::Fail(v.error());
  return Size{*v, std::string(rest)};
}

const util::Schema& Size::Describe() {
  using util::Field;
  static constexpr Field kFields[] = {
      Field::Of<&Size::Value>("Value", {.xml = ",chardata", .json = "value", .msgpack = "Value"}),
      Field::Of<&Size::Unit>("Unit", {.xml = "unit,attr", .json = "unit", .msgpack = "Unit"}),
  };
  static constexpr util::Schema kSchema{"Size", kFields};
  return kSchema;
}

base::Result<Size> Size::ParseDefault(std::string_view text) { return ParseSize(text); }

// Only the first letter counts, in powers of 1000, so 2 with unit "MB" or "MiB" gives 2000000. An
// unknown unit or "%" leaves the value unscaled.
double Size::BaseValue() const {
  if (Unit.empty()) return Value;
  switch (Unit[0]) {
    case 'k':
    case 'K':
      return Value * 1e3;
    case 'm':
    case 'M':
      return Value * 1e6;
    case 'g':
    case 'G':
      return Value * 1e9;
    case 't':
    case 'T':
      return Value * 1e12;
    default:
      return Value;
  }
}

bool Size::Percentage() const { return Unit.find('%') != std::string::npos; }

std::string Size::String() const { return formatFloat(Value) + " " + Unit; }

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back as v, in scientific form, tell the
  // decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  size_t e = s.find('e');
  // from_chars takes a minus sign but no plus, so the plus is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 123456 has exponent 5 and is written in full, 1000000 becomes "1e+06", and 0.00001 becomes
  // "1e-05".
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace tw::config
