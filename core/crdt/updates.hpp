// Internal: writer that groups consecutive structs of one client into a section.
#pragma once

#include <utility>
#include <vector>

#include "codec.hpp"

namespace quorel::crdt {

struct LazyWriter {
  Encoder enc;
  uint64_t currClient = 0;
  uint64_t written = 0;
  std::vector<std::pair<uint64_t, Bytes>> parts;
  void write(const RStruct& s, uint64_t offset);
  void flush();
  // Writes the section count and the sections to `out`.
  void finish(Encoder& out);
};

}  // namespace quorel::crdt
