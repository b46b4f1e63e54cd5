#include "util/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tw::util {

namespace {

// Thrown by the parse callback to end a parse that nests too deep.
struct tooDeep {};

// Appends compact JSON text, escaping the three HTML characters. Outside
// texts JSON has none of them, so every one found is inside a string (a
// key or a value) and is escaped there.
void appendEscaped(std::string& out, std::string_view dumped) {
  out.reserve(out.size() + dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

base::Result<nlohmann::json> ParseJSON(std::string_view text) {
  // The callback sees each array and object as it opens, with the number
  // of those around it.
  auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      throw tooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), bound);
  } catch (const tooDeep&) {
    return base::Fail(
        base::NewError(fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth)));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

void AppendJSON(std::string& out, const nlohmann::json& v) {
  appendEscaped(out, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalJSON(const nlohmann::json& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

std::string MarshalJSONIndent(const nlohmann::json& v, int indent) {
  std::string out;
  // Indented text adds only blanks and line feeds outside strings.
  appendEscaped(out, v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

std::string EscapeHTMLInJSON(std::string_view json) {
  std::string out;
  appendEscaped(out, json);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  AppendJSON(out, nlohmann::json(std::string(s)));
}

}  // namespace tw::util
