// The form a generated asset table takes in the program: its entries point
// into one blob of gzip members that the assembler embeds. Shared by the
// generated sources and assets.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::auto_::internal {

struct TableEntry {
  const char* key;
  uint64_t offset;
  uint64_t size;
};

struct EmbeddedTable {
  const TableEntry* entries;
  size_t count;
  const unsigned char* blob;
  int64_t generationTime;  // seconds since 1970
};

// The table of the program's GUI (generated as gui.files.cpp).
const EmbeddedTable& guiFiles();

}  // namespace tw::auto_::internal
