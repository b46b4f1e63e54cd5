/*
 * Looks up a tag by exact key and raises a bug, naming the field, when a typed access asks for
 * another type.
 */
#include "util/fields.h"

#include <fmt/core.h>

namespace tw::util {

std::string_view Tags::Get(std::string_view key) const {
  if (key == "xml") return xml;
  if (key == "json") return json;
  if (key == "msgpack") return msgpack;
  if (key == "default") return def;
  if (key == "restart") return restart;
  return {};
}

void Field::checkType(bool ok) const {
  if (!ok) base::Bug(fmt::format("field {} accessed as another type", name));
}

}  // namespace tw::util
