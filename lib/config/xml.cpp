// The XML form of the configuration, driven by the "xml" tags of the
// records' field tables:
//   "name,attr"  an attribute on the record's element
//   "name"       a child element (one per entry of a list)
//   ",chardata"  the element's own text (the value of a Size)
//   "omitempty"  nothing written for "", 0, false or an empty list
//   "-"          not in this form
// A versioning element carries its parameters as <param key=".." val=".."/>.
#include <fmt/core.h>

#include <pugixml.hpp>

#include "config/fieldkinds.h"
#include "config/storedforms_internal.h"
#include "config/versioningconfiguration.h"

namespace tw::config {

namespace {

constexpr const char* kRootName = "configuration";

// The XMLName field holds the name of the root element, not content. Writing and reading both skip
// it; EncodeXML names the root itself and decodeXML fills the field in by hand.
bool isRootName(const util::Field& f) { return f.Is<XMLName>(); }

void writeRecord(pugi::xml_node el, const util::Schema& schema, const void* rec);

// Empty text adds no node, so the element is written as an opening and a closing tag with nothing
// between.
void writeText(pugi::xml_node el, const std::string& text) {
  if (!text.empty()) el.append_child(pugi::node_pcdata).set_value(text.c_str());
}

void writeElement(pugi::xml_node el, const util::FieldType& t, const void* v) {
  if (KindOf(t) == ValueKind::kRecord) {
    writeRecord(el, t.schema(), v);
  } else {
    writeText(el, TextOf(t, v));
  }
}

void writeParams(pugi::xml_node el, const std::string& name, const VersioningParams& params) {
  // Absent parameters and an empty map both write nothing, so the two cannot be told apart in the
  // file; readField turns either into an empty map.
  if (!params) return;
  for (const auto& [key, val] : *params) {
    pugi::xml_node p = el.append_child(name.c_str());
    p.append_attribute("key").set_value(key.c_str());
    p.append_attribute("val").set_value(val.c_str());
  }
}

// Goes over the field table twice, first for attributes and then for text and child elements, both
// in table order. The pointer rec must refer to an object of the type that schema describes, since
// field addresses are worked out from it.
void writeRecord(pugi::xml_node el, const util::Schema& schema, const void* rec) {
  for (const auto& f : schema.fields) {
    XMLTag tag = ParseXMLTag(f.tags.xml);
    if (tag.skip || !tag.attr || isRootName(f)) continue;
    const void* v = f.Addr(rec);
    if (tag.omitEmpty && IsEmptyValue(*f.type, v)) continue;
    el.append_attribute(std::string(tag.name).c_str()).set_value(TextOf(*f.type, v).c_str());
  }
  for (const auto& f : schema.fields) {
    XMLTag tag = ParseXMLTag(f.tags.xml);
    if (tag.skip || tag.attr || isRootName(f)) continue;
    const void* v = f.Addr(rec);
    if (tag.chardata) {
      writeText(el, TextOf(*f.type, v));
      continue;
    }
    const std::string name(tag.name);
    switch (KindOf(*f.type)) {
      case ValueKind::kList: {
        const util::FieldType& t = *f.type;
        // Entries become sibling elements of the same name with no element around them. An empty
        // list therefore writes nothing, whether or not its tag says omitempty.
        for (size_t i = 0; i < t.list->size(v); i++) {
          // The list accessor takes a mutable pointer, but the entry is only read here.
          writeElement(el.append_child(name.c_str()), *t.elem, t.list->at(const_cast<void*>(v), i));
        }
        break;
      }
      case ValueKind::kParams:
        writeParams(el, name, *static_cast<const VersioningParams*>(v));
        break;
      default:
        if (tag.omitEmpty && IsEmptyValue(*f.type, v)) break;
        writeElement(el.append_child(name.c_str()), *f.type, v);
    }
  }
}

// The element's own character data, CDATA sections included.
std::string directText(pugi::xml_node el) {
  std::string text;
  for (pugi::xml_node c : el.children()) {
    // Text inside child elements is left out, and separate pieces are joined: "1<!-- x -->0" reads
    // as "10". Surrounding spaces are kept for SetFromText to deal with.
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

base::Error readRecord(pugi::xml_node el, const util::Schema& schema, void* rec);

base::Error readElement(pugi::xml_node el, const util::FieldType& t, void* v) {
  if (KindOf(t) == ValueKind::kRecord) return readRecord(el, t.schema(), v);
  return SetFromText(t, v, directText(el));
}

// A missing attribute or child element is no error and leaves the value in v as it was, which is
// how defaults survive. An attribute that is present but empty is still passed on as empty text.
base::Error readField(pugi::xml_node el, const util::Field& f, const XMLTag& tag, void* v) {
  const std::string name(tag.name);
  if (tag.attr) {
    pugi::xml_attribute a = el.attribute(name.c_str());
    return a ? SetFromText(*f.type, v, a.value()) : base::Error();
  }
  if (tag.chardata) return SetFromText(*f.type, v, directText(el));
  switch (KindOf(*f.type)) {
    case ValueKind::kList:
      for (pugi::xml_node c : el.children(name.c_str())) {
        // The entry is appended first and then filled in place, behind whatever the list already
        // held.
        if (auto err = readElement(c, *f.type->elem, f.type->list->append(v))) return err;
      }
      return {};
    case ValueKind::kParams: {
      // Present whenever the versioning element is; a later entry of a key
      // replaces an earlier one.
      auto& params = *static_cast<VersioningParams*>(v);
      // Starts from an empty map each time, so parameters from an earlier read of the same record
      // do not linger.
      params.emplace();
      // pugixml gives an empty string for a missing attribute, so an entry without a key is stored
      // under the empty key.
      for (pugi::xml_node c : el.children(name.c_str())) {
        (*params)[c.attribute("key").value()] = c.attribute("val").value();
      }
      return {};
    }
    // For a plain value the last element wins. For a record the readings add up: a list inside it
    // grows with each repetition.
    default:
      // A repeated element is read again into the same value.
      for (pugi::xml_node c : el.children(name.c_str())) {
        if (auto err = readElement(c, *f.type, v)) return err;
      }
      return {};
  }
}

// Walks the field table, not the XML, so elements and attributes that no field names are ignored
// without an error. The first failure stops the reading, and each level of nesting adds its record
// and field name to the error.
base::Error readRecord(pugi::xml_node el, const util::Schema& schema, void* rec) {
  for (const auto& f : schema.fields) {
    XMLTag tag = ParseXMLTag(f.tags.xml);
    if (tag.skip || isRootName(f)) continue;
    if (auto err = readField(el, f, tag, f.Addr(rec))) {
      return base::Wrap(err, fmt::format("{}.{}", schema.name, f.name));
    }
  }
  return {};
}

struct stringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    // pugixml may hand over the output in several pieces, so they are appended.
    out.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

base::Result<std::string> EncodeXML(const Configuration& cfg) {
  try {
    pugi::xml_document doc;
    writeRecord(doc.append_child(kRootName), Configuration::Describe(), &cfg);
    stringWriter w;
    // Without a declaration the output begins directly with the root element, and empty elements
    // get a closing tag instead of the short form.
    doc.save(w, "    ",
             pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
             pugi::encoding_utf8);
    // The indenting writer ends every element's line; the document ends
    // with exactly one line feed whatever it did.
    while (!w.out.empty() && w.out.back() == '\n') w.out.pop_back();
    w.out.push_back('\n');
    return std::move(w.out);
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("encoding configuration: ") + e.what()));
  }
}

base::Result<Configuration> decodeXML(std::string_view data) {
  // Reading goes on top of a fresh document, so whatever the XML does not mention keeps the value
  // it has there.
  Configuration cfg = newDocument();
  try {
    pugi::xml_document doc;
    pugi::xml_parse_result res =
        doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
      return base::Fail(base::NewError(fmt::format("decoding configuration: XML at offset {}: {}",
                                                   res.offset, res.description())));
    }
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != kRootName) {
      return base::Fail(base::NewError(
          fmt::format("decoding configuration: expected element type <{}> but have <{}>", kRootName,
                      root.name())));
    }
    if (auto err = readRecord(root, Configuration::Describe(), &cfg)) {
      return base::Fail(base::Wrap(err, "decoding configuration"));
    }
    // readRecord skips this field, so it is set here once the root's name has been checked.
    cfg.XMLName = config::XMLName{"", kRootName};
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("decoding configuration: ") + e.what()));
  }
  return cfg;
}

base::Result<Configuration> DecodeXML(std::string_view data, const protocol::DeviceID& myID) {
  auto cfg = decodeXML(data);
  if (!cfg) return cfg;
  // Runs only on a document that was decoded without error; the own device ID is not needed before
  // this step.
  return finishRead(std::move(*cfg), myID);
}

}  // namespace tw::config
