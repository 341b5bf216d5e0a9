// A variant tree as its bytes hold it. MVarArray's reader sorts every node's
// children by key; a tool that shows a file as it is needs the order in
// which they were written.
#pragma once

#include <vector>

#include "foundation/mstring.h"
#include "foundation/variant.h"

namespace krnctl {

struct StoredNode {
  MVariant key;
  MVariant value;
  std::vector<StoredNode> children;  // in stored order
};

// Decodes one tree from the stream's position with the rules of
// MVarArray::ReadFrom (a child count outside 0..MVarArray::kMaxChildren reads
// as 0, at most MVarArray::kMaxDepth levels, a field cut short fails) but
// keeps the children in stored order. False when the bytes are no tree;
// root is then partly filled. Never throws.
[[nodiscard]] bool ReadStoredTree(MBaseStream& stream, StoredNode& root);

}  // namespace krnctl
