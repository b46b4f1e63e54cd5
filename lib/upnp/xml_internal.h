// Reading XML by element names without their namespace prefixes, as the
// gateways' descriptions and SOAP answers are read. Internal to lib/upnp.
#pragma once

#include <initializer_list>
#include <pugixml.hpp>
#include <string_view>

namespace tw::upnp {

// The element's name without its prefix ("s:Body" is "Body").
inline std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element of that local name; empty when there is none.
inline pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

// The element reached by the names in turn; empty when one is missing.
inline pugi::xml_node path(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return {};
    n = child(n, name);
  }
  return n;
}

// The document's root element.
inline pugi::xml_node rootElement(const pugi::xml_document& doc) {
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

}  // namespace tw::upnp
