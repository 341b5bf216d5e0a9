// The work behind krnctl's commands, on files. Each command reports success
// as true; on failure it fills a Failure with the file concerned and one
// line of what is wrong with it, and writes nothing anywhere.
#pragma once

#include <string>

namespace krnctl {

struct Failure {
  std::string file;  // as given on the command line
  std::string what;  // one line, without the file name
};

// Reads the stream file at path holding a variant tree (such as Config.bin)
// and gives the tree's JSON form (json_form.h). Fails, saying which, for a
// file that cannot be opened, is shorter than its length field says or
// longer, holds a damaged compressed payload, or whose content is not
// exactly one decodable tree.
[[nodiscard]] bool DumpTreeFile(const std::string& path, std::string& json, Failure& failure);

// Reads a local index file and gives its JSON form:
//   {"stamp": n, "number": n, "records": [{"attributes": n, "creation": n,
//    "last_write": n, "size": n, "path": "text"}, ...]}
// with FILETIME values and sizes as JSON integers and one record a line.
// Fails, saying which, as DumpTreeFile does for the stream file, and for a
// content that is not exactly one pack of file records.
[[nodiscard]] bool DumpIndexFile(const std::string& path, std::string& json, Failure& failure);

// Reads the JSON document at json_path and writes the tree it describes to
// out_path as a stream file, as MVarArray::SaveToFile does (LZO-compressed
// when the encoded tree is at least 200 bytes long and compression gains).
// out_path is replaced in one step: on any failure it is left as it was.
[[nodiscard]] bool EncodeFile(const std::string& json_path, const std::string& out_path, Failure& failure);

}  // namespace krnctl
