/*
 * Converts a stored variant tree to its JSON form and builds a variant tree back from that form.
 * Writing starts at TreeToJson, which walks the StoredNode recursively through AppendNode; each
 * key and value goes through AppendVariant, and doubles go through AppendDouble. Reading starts at
 * JsonToTree: ParseJson turns the text into a json value, then TreeBuilder::Node checks the shape
 * and the reader limits of each object and fills the MVarArray depth-first. The first failure
 * stops the walk and leaves a one-line reason in TreeBuilder::error, prefixed with a slash path
 * such as "/children/2/value". Allocation and library exceptions are caught only at the top, in
 * JsonToTree.
 */
#include "tools/krnctl/json_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "tools/krnctl/compact_decimal.h"
#include "tools/krnctl/json_text.h"

namespace krnctl {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------- tree to JSON

void AppendDouble(double value, std::string& out) {
  // JSON numbers have no form for NaN or the infinities, so these are written as strings; Variant
  // maps the same three strings back. Any NaN payload is lost.
  if (std::isnan(value)) {
    out += "\"nan\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
    return;
  }
  // The shortest text that reads back to the same double.
  char buffer[64];
  // With no format argument, to_chars writes the shortest text that reads back to the same double,
  // which fits well within 64 bytes.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  out += text;
  // Keeps it visibly a real number ("2.0", not "2").
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void AppendVariant(const MVariant& variant, std::string& out) {
  // Lowercase digits only, so printed blobs are always lowercase; Blob also accepts uppercase when
  // reading.
  static constexpr char kHex[] = "0123456789abcdef";
  switch (variant.Type()) {
    case mvtEmpty:
      out += "null";
      return;
    case mvtInt:
      out += "{\"t\": \"int\", \"v\": " + std::to_string(variant.ToInt()) + "}";
      return;
    case mvtDouble:
      out += "{\"t\": \"double\", \"v\": ";
      AppendDouble(variant.ToDouble(), out);
      out += "}";
      return;
    case mvtString: {
      out += "{\"t\": \"str\", \"v\": ";
      // A string variant with no MString behind it prints as an empty text rather than failing.
      const MString* text = variant.AsString();
      AppendJsonString(text != nullptr ? text->View() : std::u16string_view(), out);
      out += "}";
      return;
    }
    case mvtBlob: {
      out += "{\"t\": \"blob\", \"hex\": \"";
      const MBlob* blob = variant.AsBlob();
      // A missing blob, or one without a descriptor, counts as zero bytes and prints as "hex": "".
      const int32_t length = blob != nullptr && blob->HasDescriptor() ? blob->Length() : 0;
      const unsigned char* data = length > 0 ? blob->Data() : nullptr;
      for (int32_t i = 0; i < length; ++i) {
        // High nibble first, so byte 0x0a becomes "0a", matching the order in which Blob reads the
        // digits back.
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
      }
      out += "\"}";
      return;
    }
    case mvtCompact:
      // Compact values go out as decimal text inside a string, because a JSON number could not
      // carry their magnitude exactly.
      out += "{\"t\": \"compact\", \"v\": \"" + CompactToDecimal(variant.ToCompact()) + "\"}";
      return;
    default:
      // Any other type code keeps only its number; the value is dropped, and reading it back sets
      // just the raw code through SetRaw.
      out += "{\"t\": \"code\", \"v\": " + std::to_string(variant.Type()) + "}";
      return;
  }
}

// Level n indents by 2n spaces. Children are written at level + 2 because they sit inside the
// indented "children" array. For example, the root's members get 2 spaces, its children open at 4
// spaces, and their members get 6.
void AppendNode(const StoredNode& node, int level, std::string& out) {
  const std::string indent(static_cast<size_t>(2 * level), ' ');
  out += "{\n" + indent + "  \"key\": ";
  AppendVariant(node.key, out);
  out += ",\n" + indent + "  \"value\": ";
  AppendVariant(node.value, out);
  out += ",\n" + indent + "  \"children\": [";
  for (size_t i = 0; i < node.children.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += indent + "    ";
    AppendNode(node.children[i], level + 2, out);
  }
  // A node without children prints "[]" on one line; otherwise the closing bracket goes on its own
  // line, aligned with the member names.
  if (!node.children.empty()) out += "\n" + indent + "  ";
  out += "]\n" + indent + "}";
}

// ---------------------------------------------------------------- JSON to tree

class TreeBuilder {
 public:
  std::string error;

  // JsonToTree starts the root at level 1, and the depth check runs before anything else, so the
  // first node deeper than kMaxDepth fails without being read.
  bool Node(const json& item, MVarArray& node, const std::string& where, int level) {
    if (level > MVarArray::kMaxDepth) {
      return Fail(where, "the tree is nested deeper than " + std::to_string(MVarArray::kMaxDepth) +
                             " levels, which readers refuse");
    }
    if (!item.is_object()) return Fail(where, "a node must be an object with \"key\", \"value\" and \"children\"");
    // Unknown members are reported before missing ones, so an object that has both kinds of
    // problem names the stray member.
    if (!OnlyMembers(item, {"key", "value", "children"}, where)) return false;
    const auto children = item.find("children");
    // All three members must be present before item["key"] and item["value"] are read below,
    // because operator[] on a const json object is not allowed for a missing key.
    if (!item.contains("key") || !item.contains("value") || children == item.end()) {
      return Fail(where, "a node needs all of \"key\", \"value\" and \"children\"");
    }
    if (!Variant(item["key"], node.Key, where + "/key")) return false;
    if (!Variant(item["value"], node.Value, where + "/value")) return false;
    if (!children->is_array()) return Fail(where + "/children", "\"children\" must be an array");
    // The count is checked against the limit while it is still size_t, so the narrowing cast below
    // cannot wrap.
    if (children->size() > static_cast<size_t>(MVarArray::kMaxChildren)) {
      return Fail(where + "/children", "more than " + std::to_string(MVarArray::kMaxChildren) +
                                           " children, which readers refuse");
    }
    const auto count = static_cast<int32_t>(children->size());
    // All children are allocated first and then filled by index in document order; no sorting
    // happens here.
    if (!node.Resize(count)) return Fail(where, "out of memory");
    for (int32_t i = 0; i < count; ++i) {
      // The path grows one step per level, for example "/children/0/children/3", so an error
      // points at the exact node.
      if (!Node((*children)[static_cast<size_t>(i)], node.ChildAt(i), where + "/children/" + std::to_string(i),
                level + 1)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool Fail(const std::string& where, const std::string& what) {
    // An empty path means the root. Only the first failure reaches the caller, because each Fail
    // is followed by a return.
    error = "bad JSON document at " + (where.empty() ? std::string("the top node") : where) + ": " + what;
    return false;
  }

  bool OnlyMembers(const json& item, std::initializer_list<const char*> allowed, const std::string& where) {
    for (const auto& member : item.items()) {
      bool known = false;
      for (const char* name : allowed) known = known || member.key() == name;
      if (!known) {
        std::string name;
        AppendJsonString(StringUnits(member.key()), name);
        // The unexpected name is quoted through AppendJsonString, so control characters or lone
        // surrogates in it show up as escapes.
        return Fail(where, "unexpected member " + name);
      }
    }
    return true;
  }

  // The integer in "v" when it is a JSON integer in the signed 32-bit range.
  bool Int32Member(const json& item, const std::string& where, int32_t& value) {
    const auto v = item.find("v");
    if (v == item.end()) return Fail(where, "\"v\" is missing");
    bool fits = false;
    // Only JSON integers are accepted: 5.0 fits neither branch and is refused. 3000000000 is
    // unsigned and too large; -5 is integer and fits.
    if (v->is_number_unsigned()) {
      fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    } else if (v->is_number_integer()) {
      const auto wide = v->get<int64_t>();
      fits = wide >= std::numeric_limits<int32_t>::min() && wide <= std::numeric_limits<int32_t>::max();
    }
    if (!fits) return Fail(where + "/v", "must be an integer from -2147483648 to 2147483647");
    // Reading as int64_t is exact for the unsigned case too, because fits has already bounded it
    // by INT32_MAX.
    value = static_cast<int32_t>(v->get<int64_t>());
    return true;
  }

  bool StringMember(const json& item, const char* name, const std::string& where, const std::string*& text) {
    const auto member = item.find(name);
    if (member == item.end()) return Fail(where, std::string("\"") + name + "\" is missing");
    if (!member->is_string()) return Fail(where + "/" + name, "must be a string");
    // The pointer refers into item, so it stays valid only while the parsed document lives, which
    // here is the whole call.
    text = member->get_ptr<const std::string*>();
    return true;
  }

  // Sets target without normalising it: constructed values are swapped in,
  // since assignment would turn the text "42" into the integer 42.
  bool Variant(const json& item, MVariant& target, const std::string& where) {
    if (item.is_null()) {
      // null maps to the empty code directly through SetRaw, without building a variant.
      target.SetRaw(mvtEmpty);
      return true;
    }
    if (!item.is_object()) return Fail(where, "a value must be null or an object with \"t\"");
    const auto type = item.find("t");
    if (type == item.end() || !type->is_string()) return Fail(where, "a value needs a type name in \"t\"");
    const std::string& name = type->get_ref<const std::string&>();

    if (name == "int") {
      int32_t value = 0;
      if (!OnlyMembers(item, {"t", "v"}, where) || !Int32Member(item, where, value)) return false;
      MVariant made(value);
      target.Swap(made);
      return true;
    }
    if (name == "double") {
      if (!OnlyMembers(item, {"t", "v"}, where)) return false;
      const auto v = item.find("v");
      if (v == item.end()) return Fail(where, "\"v\" is missing");
      double value = 0;
      // is_number also accepts JSON integers, so "v": 2 is stored as 2.0.
      if (v->is_number()) {
        value = v->get<double>();
      } else if (*v == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
      } else if (*v == "inf") {
        value = std::numeric_limits<double>::infinity();
      } else if (*v == "-inf") {
        value = -std::numeric_limits<double>::infinity();
      } else {
        return Fail(where + "/v", "must be a number, \"nan\", \"inf\" or \"-inf\"");
      }
      target.SetDouble(value);
      return true;
    }
    if (name == "str") {
      const std::string* text = nullptr;
      if (!OnlyMembers(item, {"t", "v"}, where) || !StringMember(item, "v", where, text)) return false;
      const std::u16string units = StringUnits(*text);
      if (units.find(u'\0') != std::u16string::npos) {
        return Fail(where + "/v", "the text holds U+0000, where readers end a text");
      }
      // The body is (units + 1) * 2 bytes.
      if (units.size() + 1 >= static_cast<size_t>(MString::kMaxBodyBytes) / 2) {
        return Fail(where + "/v", "the text is too long: readers refuse texts of " +
                                      std::to_string(MString::kMaxBodyBytes / 2 - 1) + " units or more");
      }
      MVariant made(MString::FromUnits(units.data(), static_cast<uint32_t>(units.size())));
      target.Swap(made);
      return true;
    }
    if (name == "blob") {
      const std::string* hex = nullptr;
      if (!OnlyMembers(item, {"t", "hex"}, where) || !StringMember(item, "hex", where, hex)) return false;
      return Blob(*hex, target, where + "/hex");
    }
    if (name == "compact") {
      const std::string* text = nullptr;
      if (!OnlyMembers(item, {"t", "v"}, where) || !StringMember(item, "v", where, text)) return false;
      MCompactInt value;
      std::string why;
      // DecimalToCompact fills why with the reason, such as a bad digit or a value out of range,
      // and that reason is appended to the path.
      if (!DecimalToCompact(*text, value, why)) return Fail(where + "/v", "the compact value " + why);
      MVariant made(value);
      target.Swap(made);
      return true;
    }
    if (name == "code") {
      int32_t code = 0;
      if (!OnlyMembers(item, {"t", "v"}, where) || !Int32Member(item, where, code)) return false;
      // Codes from mvtEmpty to mvtCompact are refused in the "code" form, so values of those types
      // are read only through their own forms.
      if (code >= mvtEmpty && code <= mvtCompact) {
        return Fail(where + "/v", "codes 0 to 5 have their own forms (null, int, double, str, blob, compact)");
      }
      target.SetRaw(code);
      return true;
    }
    std::string quoted;
    AppendJsonString(StringUnits(name), quoted);
    return Fail(where + "/t", "unknown type " + quoted + " (known: int, double, str, blob, compact, code)");
  }

  bool Blob(const std::string& hex, MVariant& target, const std::string& where) {
    // Length and size are checked before anything is allocated; the byte count is half the number
    // of digits.
    if (hex.size() % 2 != 0) return Fail(where, "an odd number of hex digits");
    if (hex.size() / 2 > static_cast<size_t>(MBlob::kMaxBytes)) {
      return Fail(where, "more than " + std::to_string(MBlob::kMaxBytes) + " bytes, which readers refuse");
    }
    const auto length = static_cast<int32_t>(hex.size() / 2);
    MBlob blob;
    unsigned char* data = blob.Buffer(length);
    // Buffer may return null for a zero length, which is an empty blob and not a failure.
    if (length > 0 && data == nullptr) return Fail(where, "out of memory");
    const auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (int32_t i = 0; i < length; ++i) {
      const int high = digit(hex[2 * static_cast<size_t>(i)]);
      const int low = digit(hex[2 * static_cast<size_t>(i) + 1]);
      // The position counts hex digits from 0, so "0g" reports position 1 and "g0" reports
      // position 0.
      if (high < 0 || low < 0) return Fail(where, "not a hex digit at position " + std::to_string(2 * i + (high < 0 ? 0 : 1)));
      data[i] = static_cast<unsigned char>(high * 16 + low);
    }
    // The length is set only after every byte has been filled, so a bad digit leaves target
    // unchanged.
    blob.SetLength(length);
    MVariant made(blob);
    target.Swap(made);
    return true;
  }
};

}  // namespace

std::string TreeToJson(const StoredNode& root) {
  std::string out;
  AppendNode(root, 0, out);
  // The trailing newline ends the printed document; the nodes themselves never end with one.
  out += "\n";
  return out;
}

bool JsonToTree(std::string_view text, MVarArray& root, std::string& error) {
  try {
    json document;
    // ParseJson writes its own message into error, so it is returned as it is.
    if (!ParseJson(text, document, error)) return false;
    TreeBuilder builder;
    // The empty path names the root in messages, and level 1 counts the root toward kMaxDepth.
    if (!builder.Node(document, root, "", 1)) {
      error = builder.error;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory while building the tree";
    return false;
  } catch (const json::exception& e) {
    // Catches library exceptions from shapes the checks above do not cover, so the function never
    // throws.
    error = std::string("bad JSON document: ") + e.what();  // a shape the checks above missed
    return false;
  }
}

}  // namespace krnctl
