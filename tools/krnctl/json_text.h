// JSON text at krnctl's edge: reading a document whose strings may hold lone
// UTF-16 surrogates (written as \udXXX escapes, as our texts may hold them),
// which the JSON library refuses, and writing UTF-16 text as a JSON string.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace krnctl {

// Parses text as one JSON document. Every string in the result (values and
// member names) holds placeholders for lone surrogate escapes and for the
// character U+E000; take string values through StringUnits to get their
// true UTF-16 units. False, with a one-line reason (line and column where
// known) in error, when the text is not JSON or an object names a member
// twice. Never throws.
[[nodiscard]] bool ParseJson(std::string_view text, nlohmann::json& document, std::string& error);

// The UTF-16 units of a string that ParseJson produced.
std::u16string StringUnits(const std::string& parsed);

// Appends units as a JSON string literal, quotes included: UTF-8 for the
// characters (surrogate pairs joined), \uXXXX escapes (lowercase) for lone
// surrogates and control characters, \" and \\ for quote and backslash.
void AppendJsonString(std::u16string_view units, std::string& out);

}  // namespace krnctl
