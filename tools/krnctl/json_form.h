// The JSON form of a variant tree: what `krnctl dump` prints and `krnctl
// encode` reads, so that outside tools can produce and check our documents.
//
//   node  {"key": V, "value": V, "children": [node, ...]}
//   V     null                          empty (code 0)
//         {"t": "int", "v": 5}          signed 32-bit integer
//         {"t": "double", "v": 1.5}     "nan", "inf" or "-inf" for those
//         {"t": "str", "v": "text"}     lone surrogates as \udXXX escapes
//         {"t": "blob", "hex": "0a0b"}  two hex digits a byte (lowercase out)
//         {"t": "compact", "v": "123"}  decimal text, magnitude below 2^250
//         {"t": "code", "v": 6}         a type code outside 0..5, no value
//
// Children appear in the order they are stored in, both ways: the printed
// form shows a file as it is, and a document is written in its own order
// (the tree reader sorts children when it loads them). Keys and values are
// taken exactly as given, never normalised (the text "42" stays a text).
#pragma once

#include <string>
#include <string_view>

#include "foundation/variant.h"
#include "tools/krnctl/stored_tree.h"

namespace krnctl {

// The JSON form of the tree, indented by two spaces a level, variants on one
// line, ending with a newline. Doubles are printed so that they read back
// to the same value; a NaN prints as "nan" whatever its payload.
std::string TreeToJson(const StoredNode& root);

// Parses a JSON document (ParseJson of json_text.h) and builds the tree it
// describes into root, which must be empty. Besides bad JSON and shapes
// other than the form above, it refuses what the tree reader would refuse:
// trees deeper than MVarArray::kMaxDepth levels, nodes with more than
// MVarArray::kMaxChildren children, texts of MString::kMaxBodyBytes encoded
// bytes or more or holding U+0000 (where readers end a text), blobs above
// MBlob::kMaxBytes. False, with a one-line reason
// naming the place in the document (a JSON pointer) in error, on any of
// these; root is then partly built and must be discarded. Never throws.
[[nodiscard]] bool JsonToTree(std::string_view text, MVarArray& root, std::string& error);

}  // namespace krnctl
