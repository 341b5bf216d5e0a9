#include "tools/krnctl/stored_tree.h"

#include <cstdint>
#include <new>

namespace krnctl {

namespace {

bool ReadNode(MBaseStream& stream, StoredNode& node, int level) {
  if (level > MVarArray::kMaxDepth) return false;
  unsigned char field[4];
  if (stream.Read(field, 4) != 4) return false;
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                                       static_cast<uint32_t>(field[2]) << 16 |
                                       static_cast<uint32_t>(field[3]) << 24);
  if (!node.key.ReadFrom(stream) || !node.value.ReadFrom(stream)) return false;
  if (count < 0 || count > MVarArray::kMaxChildren) count = 0;  // as the library reads it
  // Children are added as their bytes are decoded, so a large count on short
  // input costs nothing.
  for (int32_t i = 0; i < count; ++i) {
    node.children.emplace_back();
    if (!ReadNode(stream, node.children.back(), level + 1)) return false;
  }
  return true;
}

}  // namespace

bool ReadStoredTree(MBaseStream& stream, StoredNode& root) {
  try {
    return ReadNode(stream, root, 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace krnctl
