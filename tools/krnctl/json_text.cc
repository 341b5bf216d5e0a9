#include "tools/krnctl/json_text.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace krnctl {

namespace {

// The JSON library refuses lone surrogate escapes, so before parsing they
// become placeholders that it accepts, and StringUnits turns them back:
//   \udXXX (lone)            -> U+E000 'd' X X X
//   U+E000 (raw or escaped)  -> U+E000 '_'
// U+E000 never stands alone after this, so the mapping is injective: every
// parsed string decodes to the units the document meant, whatever it held.
constexpr char16_t kMarker = 0xE000;
constexpr std::string_view kMarkerUtf8 = "\xEE\x80\x80";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of a complete \uXXXX escape starting at text[at], or -1.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr char kLowerHex[] = "0123456789abcdef";

// Where a replacement ended, in the protected text and in the original, so
// that error positions can be told in the original's terms.
struct Shift {
  size_t protected_end;
  size_t original_end;
};

std::string Protect(std::string_view text, std::vector<Shift>& shifts) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  const auto replace = [&](size_t length, std::string_view with) {
    out.append(with);
    i += length;
    shifts.push_back({out.size(), i});
  };
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string || c == '"') {
      // Outside strings only '"' matters: JSON has no other place for it.
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      ++i;
      continue;
    }
    if (text.substr(i, kMarkerUtf8.size()) == kMarkerUtf8) {
      replace(kMarkerUtf8.size(), std::string(kMarkerUtf8) + "_");
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = EscapedUnit(text, i);
    if (unit < 0) {
      // Another escape (or a broken one, which the parser reports): copy it
      // whole so that an escaped quote does not end the string here.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      out.append(text.substr(i, 12));  // a pair: the parser joins it
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      std::string placeholder(kMarkerUtf8);
      for (int shift = 12; shift >= 0; shift -= 4) placeholder.push_back(kLowerHex[(unit >> shift) & 15]);
      replace(6, placeholder);
      continue;
    }
    if (unit == kMarker) {
      replace(6, std::string(kMarkerUtf8) + "_");
      continue;
    }
    out.append(text.substr(i, 6));
    i += 6;
  }
  return out;
}

size_t OriginalOffset(size_t offset, const std::vector<Shift>& shifts) {
  const auto after = std::upper_bound(shifts.begin(), shifts.end(), offset,
                                      [](size_t value, const Shift& shift) { return value < shift.protected_end; });
  if (after == shifts.begin()) return offset;
  const Shift& shift = *(after - 1);
  return shift.original_end + (offset - shift.protected_end);
}

// "line L, column C" of the byte the parser stopped at (counted from 1, as
// the parser counts).
std::string Position(std::string_view original, size_t byte) {
  const size_t end = std::min(byte, original.size());
  const std::string_view before = original.substr(0, end);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_newline = before.rfind('\n');
  const size_t column = last_newline == std::string_view::npos ? byte : byte - (last_newline + 1);
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The library's message without its tag, its own position (which counts the
// protected text) and the echo of the bytes last read (which may show
// placeholders or raw control bytes).
std::string Reason(const std::string& what) {
  std::string reason = what;
  const size_t tag_end = reason.find("] ");
  if (tag_end != std::string::npos) reason.erase(0, tag_end + 2);
  const size_t column = reason.find("column ");
  if (reason.rfind("parse error", 0) == 0 && column != std::string::npos) {
    const size_t colon = reason.find(": ", column);
    if (colon != std::string::npos) reason.erase(0, colon + 2);
  }
  const size_t last_read = reason.find("; last read: ");
  if (last_read != std::string::npos) {
    const size_t expected = reason.find("; expected", last_read);
    reason = reason.substr(0, last_read) + (expected == std::string::npos ? "" : reason.substr(expected));
  }
  return reason;
}

}  // namespace

bool ParseJson(std::string_view text, nlohmann::json& document, std::string& error) {
  try {
    std::vector<Shift> shifts;
    const std::string protected_text = Protect(text, shifts);

    // The library keeps the last of two members of one name; a document that
    // says two things at once is refused instead.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool found_duplicate = false;
    const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::object_start) {
        open_objects.emplace_back();
      } else if (event == nlohmann::json::parse_event_t::object_end) {
        if (!open_objects.empty()) open_objects.pop_back();
      } else if (event == nlohmann::json::parse_event_t::key && !open_objects.empty() && parsed.is_string()) {
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !found_duplicate) {
          found_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
      }
      return true;
    };
    try {
      document = nlohmann::json::parse(protected_text, watch);
    } catch (const nlohmann::json::parse_error& e) {
      error = "bad JSON at " + Position(text, OriginalOffset(e.byte, shifts)) + ": " + Reason(e.what());
      return false;
    } catch (const nlohmann::json::exception& e) {
      error = "bad JSON: " + Reason(e.what());
      return false;
    }
    if (found_duplicate) {
      error = "bad JSON: an object names the member ";
      AppendJsonString(StringUnits(duplicate), error);
      error += " twice";
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory while reading the JSON document";
    return false;
  }
}

std::u16string StringUnits(const std::string& parsed) {
  std::u16string units = platform::Utf8ToUtf16(parsed);
  if (units.find(kMarker) == std::u16string::npos) return units;
  std::u16string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] != kMarker) {
      out.push_back(units[i]);
      continue;
    }
    if (i + 1 < units.size() && units[i + 1] == u'_') {
      out.push_back(kMarker);
      i += 1;
      continue;
    }
    int unit = 0;
    bool valid = i + 4 < units.size();
    for (size_t k = i + 1; valid && k <= i + 4; ++k) {
      const int digit = units[k] < 0x80 ? HexDigit(static_cast<char>(units[k])) : -1;
      valid = digit >= 0;
      unit = unit * 16 + digit;
    }
    if (!valid) {  // not made by Protect: keep the text as it is
      out.push_back(units[i]);
      continue;
    }
    out.push_back(static_cast<char16_t>(unit));
    i += 4;
  }
  return out;
}

void AppendJsonString(std::u16string_view units, std::string& out) {
  const auto escape = [&out](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(unit >> shift) & 15]);
  };
  out.push_back('"');
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    switch (cp) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\b': out += "\\b"; continue;
      case u'\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      escape(cp);
      continue;
    }
    if (IsHighSurrogate(static_cast<int>(cp)) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      out += platform::Utf16ToUtf8(units.substr(i, 2));
      ++i;
    } else if (IsHighSurrogate(static_cast<int>(cp)) || IsLowSurrogate(static_cast<int>(cp))) {
      // Lone surrogates are escaped: the platform's converter would turn
      // some of them into raw bytes, as it does for file names.
      escape(cp);
    } else {
      out += platform::Utf16ToUtf8(units.substr(i, 1));
    }
  }
  out.push_back('"');
}

}  // namespace krnctl
