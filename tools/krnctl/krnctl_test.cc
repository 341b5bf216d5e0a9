// krnctl run as a real process on real files: encode and dump round trips,
// files made by the foundation library, and one-line errors for every kind
// of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/variant.h"
#include "service/file_records.h"
#include "tests/test_support.h"

namespace {

using nlohmann::json;

using Outcome = krn_test::ProgramOutcome;

// Converts byte for byte with no change of encoding, so a file's raw bytes can be compared with
// text, and text can be written out exactly as given.
std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> AsBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Its output lands apart from the files under test, which some tests list.
Outcome Krnctl(const std::vector<std::string>& args) { return krn_test::RunProgram(KRNCTL_PATH, args); }

// Writes the text's bytes unchanged and adds no trailing newline, so a test controls every byte
// the tool reads, including where a parse error falls.
void WriteText(const std::string& path, const std::string& text) { krn_test::WriteWholeFile(path, AsBytes(text)); }

// A stream file of plain content: the 4-byte length, then the bytes.
std::vector<uint8_t> PlainStreamFile(const std::vector<uint8_t>& content) {
  // The length is stored little-endian: the loop takes the low byte of n shifted by 0, 8, 16 and
  // 24 bits. For example, 36 bytes of content give the prefix 24 00 00 00, the prefix expected in
  // SmallDocumentIsStoredPlain. A non-negative length is what these tests treat as uncompressed.
  std::vector<uint8_t> file(4);
  const auto n = static_cast<uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) file[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  file.insert(file.end(), content.begin(), content.end());
  return file;
}

// Reads the first four bytes as a little-endian signed 32-bit value, so the caller must supply at
// least four bytes. The tests read a negative result as a compressed file, and then the file holds
// 4 minus that value bytes in all. For example, a field of -200 goes with a 204-byte file.
int32_t LengthField(const std::vector<uint8_t>& file) {
  return static_cast<int32_t>(static_cast<uint32_t>(file[0]) | static_cast<uint32_t>(file[1]) << 8 |
                              static_cast<uint32_t>(file[2]) << 16 | static_cast<uint32_t>(file[3]) << 24);
}

// True only when the text ends in its single newline. "msg\n" passes, while "", "msg" and "a\nb\n"
// fail. This is how the error tests require exactly one line on stderr.
bool IsOneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// Builds JSON nodes and variants in the tests' own words.
json Node(json key, json value, json children = json::array()) {
  // Every node gets exactly the three members key, value and children. The encode error tests
  // reject a missing member and an extra one, so any helper that builds nodes must keep to these
  // three.
  return {{"key", std::move(key)}, {"value", std::move(value)}, {"children", std::move(children)}};
}
// These build the typed variant form {"t": ..., "v": ...} that encode reads and dump prints. Blobs
// use "hex" instead of "v" and are written out by hand where they are needed.
json Str(const std::string& text) { return {{"t", "str"}, {"v", text}}; }
json Int(int64_t value) { return {{"t", "int"}, {"v", value}}; }

// A chain of `levels` nodes, the root being the first level.
json Chain(int levels) {
  // The leaf sits at level `levels`, with key "leaf" and an int value equal to `levels`. The loop
  // wraps it in parents with keys levels-1 down to 1. For example, Chain(3) is a root keyed 1,
  // holding a child keyed 2, holding the leaf with value 3. Chain(1) is the leaf alone.
  json node = Node(Str("leaf"), Int(levels));
  for (int level = levels - 1; level >= 1; --level) node = Node(Int(level), nullptr, json::array({node}));
  return node;
}

// Encodes a document and dumps the file it made.
struct RoundTrip {
  // The exit code and captured output of the encode run.
  Outcome encode;
  // The exit code and output of dump run on the file that encode wrote.
  Outcome dump;
  // The bytes encode wrote, read between the two runs so that tests can check the stored form.
  std::vector<uint8_t> file;
};

RoundTrip EncodeThenDump(const krn_test::TempDir& dir, const std::string& document) {
  // Both commands run even when encode fails, so callers assert the encode code before trusting
  // file or dump. Each call rewrites in.json and tree.bin in the given directory.
  RoundTrip trip;
  WriteText(dir.File("in.json"), document);
  trip.encode = Krnctl({"encode", dir.File("in.json"), dir.File("tree.bin")});
  trip.file = krn_test::ReadWholeFile(dir.File("tree.bin"));
  trip.dump = Krnctl({"dump", dir.File("tree.bin")});
  return trip;
}

std::vector<std::string> ChildKeys(const json& node) {
  std::vector<std::string> keys;
  // get<std::string> throws when a key's "v" is not a string, so this only suits trees whose
  // children all have str keys.
  for (const json& child : node["children"]) keys.push_back(child["key"]["v"].get<std::string>());
  return keys;
}

// ---------------------------------------------------------------- round trips

TEST(KrnctlRoundTrip, EncodeThenDumpGivesBackEveryDocument) {
  // Each document is the whole input to one encode run. Together they cover every variant kind,
  // stored order, nesting and the numeric edges that JSON cannot write as numbers.
  const char* const documents[] = {
      // The empty tree.
      R"({"key": null, "value": null, "children": []})",
      // Every kind of variant, as keys and as values, children out of key
      // order: they stay in the order written. Nothing is normalised: the
      // text "42", the double 3.0 and the compact 1000 keep their kinds.
      R"({"key": null, "value": null, "children": [
        {"key": {"t": "str", "v": "zeta"}, "value": {"t": "int", "v": -2147483648}, "children": []},
        {"key": {"t": "str", "v": "alpha"}, "value": {"t": "int", "v": 2147483647}, "children": []},
        {"key": {"t": "str", "v": "42"}, "value": {"t": "str", "v": "0x1F"}, "children": []},
        {"key": {"t": "int", "v": 7}, "value": {"t": "double", "v": 3.0}, "children": []},
        {"key": {"t": "double", "v": -0.5}, "value": {"t": "double", "v": 0.1}, "children": []},
        {"key": {"t": "str", "v": ""}, "value": {"t": "blob", "hex": ""}, "children": []},
        {"key": {"t": "blob", "hex": "00ff10a5"}, "value": {"t": "compact", "v": "1000"}, "children": []},
        {"key": {"t": "compact", "v": "-5"}, "value": {"t": "compact", "v": "0"}, "children": []},
        {"key": {"t": "str", "v": "Grüße 😀 \"q\" \\ \n\t\u0001 \u00e9"}, "value": {"t": "double", "v": 1e300},
         "children": []}
      ]})",
      // Nesting, a root with a key and a value, duplicate keys kept in order.
      R"({"key": {"t": "str", "v": "root"}, "value": {"t": "int", "v": 1}, "children": [
        {"key": {"t": "str", "v": "b"}, "value": null, "children": [
          {"key": {"t": "int", "v": 2}, "value": {"t": "str", "v": "two"}, "children": [
            {"key": {"t": "str", "v": "deep"}, "value": {"t": "blob", "hex": "0a0b"}, "children": []}]},
          {"key": {"t": "int", "v": 1}, "value": {"t": "str", "v": "one"}, "children": []}]},
        {"key": {"t": "str", "v": "a"}, "value": null, "children": []},
        {"key": {"t": "str", "v": "a"}, "value": {"t": "int", "v": 0}, "children": []}
      ]})",
      // Doubles at the edges, and those JSON has no number for.
      R"({"key": null, "value": null, "children": [
        {"key": {"t": "int", "v": 1}, "value": {"t": "double", "v": "nan"}, "children": []},
        {"key": {"t": "int", "v": 2}, "value": {"t": "double", "v": "inf"}, "children": []},
        {"key": {"t": "int", "v": 3}, "value": {"t": "double", "v": "-inf"}, "children": []},
        {"key": {"t": "int", "v": 4}, "value": {"t": "double", "v": 5e-324}, "children": []},
        {"key": {"t": "int", "v": 5}, "value": {"t": "double", "v": 1.7976931348623157e308}, "children": []},
        {"key": {"t": "int", "v": 6}, "value": {"t": "double", "v": 123456789012345680000.0}, "children": []},
        {"key": {"t": "int", "v": 7}, "value": {"t": "double", "v": 0.30000000000000004}, "children": []}
      ]})",
      // Compact integers far beyond 64 bits: 2^200, -(2^200), 2^250 - 1.
      R"({"key": null, "value": null, "children": [
        {"key": {"t": "compact", "v": "1606938044258990275541962092341162602522202993782792835301376"},
         "value": {"t": "compact", "v": "-1606938044258990275541962092341162602522202993782792835301376"},
         "children": []},
        {"key": {"t": "compact", "v": "18446744073709551616"},
         "value": {"t": "compact",
                   "v": "1809251394333065553493296640760748560207343510400633813116524750123642650623"},
         "children": []}
      ]})",
  };
  // A fresh temporary directory per document keeps one case's in.json and tree.bin from feeding
  // the next.
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    krn_test::TempDir dir;
    const RoundTrip trip = EncodeThenDump(dir, document);
    // Encode must succeed silently. ASSERT stops at a failed encode, because the dump that follows
    // would only repeat the failure.
    ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
    EXPECT_EQ(trip.encode.out, "");
    EXPECT_EQ(trip.encode.err, "");
    ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;
    EXPECT_EQ(trip.dump.err, "");
    // Parsed values are compared rather than text, so whitespace and the order of object members
    // don't matter here, but the order of children in arrays does. The exact printed layout is
    // pinned down in DumpPrintsTheDocumentedLayout.
    EXPECT_EQ(json::parse(trip.dump.out), json::parse(document)) << trip.dump.out;
  }
}

// The tree is used twice: dump must print it exactly, and the printed text must encode back to the
// same file.
TEST(KrnctlRoundTrip, DumpPrintsTheDocumentedLayout) {
  // The 62-byte example tree: key A with the double 1.5, key B with the
  // compact integer 1000.
  const std::vector<uint8_t> tree = krn_test::Hex(
      "02 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 03 00 00 00 04 00 00 00 41 00 00 00 |"
      "02 00 00 00 00 00 00 00 00 00 F8 3F | 00 00 00 00 | 03 00 00 00 04 00 00 00 42 00 00 00 |"
      "05 00 00 00 08 FA");
  // The expected text fixes the full layout: two-space indentation, members in the order key,
  // value, children, each variant on one line, an empty children list as [], and a final newline.
  const std::string printed =
      "{\n"
      "  \"key\": null,\n"
      "  \"value\": null,\n"
      "  \"children\": [\n"
      "    {\n"
      "      \"key\": {\"t\": \"str\", \"v\": \"A\"},\n"
      "      \"value\": {\"t\": \"double\", \"v\": 1.5},\n"
      "      \"children\": []\n"
      "    },\n"
      "    {\n"
      "      \"key\": {\"t\": \"str\", \"v\": \"B\"},\n"
      "      \"value\": {\"t\": \"compact\", \"v\": \"1000\"},\n"
      "      \"children\": []\n"
      "    }\n"
      "  ]\n"
      "}\n";
  krn_test::TempDir dir;
  // The bare tree bytes are wrapped in the 4-byte length prefix, since dump reads stream files,
  // not raw trees.
  krn_test::WriteWholeFile(dir.File("example.bin"), PlainStreamFile(tree));
  const Outcome dump = Krnctl({"dump", dir.File("example.bin")});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, printed);

  // And back: the printed form encodes to the very same bytes.
  WriteText(dir.File("example.json"), printed);
  const Outcome encode = Krnctl({"encode", dir.File("example.json"), dir.File("again.bin")});
  ASSERT_EQ(encode.code, 0) << encode.err;
  // The re-encoded file must match the prefixed original exactly, length field included, so encode
  // stores this small tree uncompressed. Hex strings make a mismatch readable in the failure
  // message.
  EXPECT_EQ(krn_test::ToHex(krn_test::ReadWholeFile(dir.File("again.bin"))),
            krn_test::ToHex(PlainStreamFile(tree)));
}

// A tree made with the library (lone surrogates, every double bit pattern
// that matters, big compact integers) dumps to JSON that encodes back to a
// byte-identical file.
TEST(KrnctlRoundTrip, LibraryFileDumpsAndEncodesBackByteForByte) {
  // The texts cover: a lone low surrogate, a lone high surrogate at the end, a low one before a
  // letter, a valid pair, a reversed pair, the marker U+E000 alone and followed by "dc80" or "_",
  // a literal backslash-u text, a quote with a newline and control characters, and the empty text.
  const std::u16string texts[] = {
      {0xDC80},           {u'a', 0xD800},     {0xDFFF, u'b'},           {0xD83D, 0xDE00},
      {0xDE00, 0xD83D},   {0xE000},           {0xE000, u'd', u'c', u'8', u'0'}, {0xE000, u'_'},
      {u'\\', u'u', u'd', u'c', u'8', u'0'},  {u'"', u'\n', 0x0001, 0x007F},    {}};
  // These doubles cover NaN, both infinities, both zeros, the smallest subnormal, the smallest
  // normal, both extremes of the finite range and values with no short exact decimal. The literal
  // 9007199254740993.0 cannot be held exactly and rounds to 2^53.
  const double doubles[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            -0.0,
                            0.0,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(),
                            0.1,
                            1.0 / 3.0,
                            2.0,
                            -1e22,
                            9007199254740993.0,
                            4.9406564584124654e-320};
  MCompactInt big(int64_t{1} << 50);
  // Starting at 2^50, 150 doublings reach 2^200, far beyond any 64-bit integer.
  for (int i = 0; i < 150; ++i) big = MCompactInt::Add(big, big);  // 2^200
  // Negating by subtracting from zero gives -(2^200). This exercises the sign handling of big
  // compact values.
  const MCompactInt negative_big = MCompactInt::Sub(MCompactInt(int64_t{0}), big);

  MVarArray root;
  std::vector<MVariant> values;
  for (const std::u16string& text : texts) values.emplace_back(MString::FromUnits(text.data(), static_cast<uint32_t>(text.size())));
  for (double value : doubles) {
    values.emplace_back();
    values.back().SetDouble(value);
  }
  values.emplace_back(big);
  values.emplace_back(negative_big);
  // The 64-bit minimum as a compact value, which dump must print as the decimal
  // -9223372036854775808.
  values.emplace_back(MCompactInt(std::numeric_limits<int64_t>::min()));
  // The 32-bit minimum as a plain int variant, the edge of the range that encode accepts for
  // "int".
  values.emplace_back(std::numeric_limits<int32_t>::min());
  MBlob blob;
  // Buffer reserves 256 writable bytes. The loop fills them with 255 down to 0, and SetLength then
  // records how many are in use.
  unsigned char* data = blob.Buffer(256);
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(255 - i);
  blob.SetLength(256);
  values.emplace_back(blob);

  // One child per value, keyed by its index as an int32 variant, so the dump of each child can be
  // matched to the value it came from.
  ASSERT_TRUE(root.Resize(static_cast<int32_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    MVarArray& child = root.ChildAt(static_cast<int32_t>(i));
    MVariant key(static_cast<int32_t>(i));
    // Swap puts the key and the value into the child node.
    child.Key.Swap(key);
    child.Value.Swap(values[i]);
  }
  krn_test::TempDir dir;
  // The file is written by the library itself, not by krnctl, so this test checks krnctl against
  // the library's own writer.
  ASSERT_TRUE(root.SaveToFile(MString::FromUtf8(dir.File("library.bin"))));

  const Outcome dump = Krnctl({"dump", dir.File("library.bin")});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // Lone surrogates are escaped, in lowercase; the marker character U+E000
  // is printed as itself.
  EXPECT_NE(dump.out.find(R"("v": "\udc80")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "a\ud800")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "\udfffb")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "\ude00\ud83d")"), std::string::npos);
  EXPECT_NE(dump.out.find("\"v\": \"\xF0\x9F\x98\x80\""), std::string::npos);
  EXPECT_NE(dump.out.find("\"v\": \"\xEE\x80\x80\""), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "nan")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "-inf")"), std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "1606938044258990275541962092341162602522202993782792835301376")"),
            std::string::npos);
  EXPECT_NE(dump.out.find(R"("v": "-9223372036854775808")"), std::string::npos);

  WriteText(dir.File("library.json"), dump.out);
  const Outcome encode = Krnctl({"encode", dir.File("library.json"), dir.File("again.bin")});
  ASSERT_EQ(encode.code, 0) << encode.err;
  // The file encode writes from the dump must equal the library's file byte for byte, so nothing
  // is lost or changed in either direction.
  EXPECT_EQ(krn_test::ToHex(krn_test::ReadWholeFile(dir.File("again.bin"))),
            krn_test::ToHex(krn_test::ReadWholeFile(dir.File("library.bin"))));
}

// Lone surrogate escapes, which the JSON library refuses, arrive as the
// units they name; the mapping that carries them through the library is
// one-to-one, whatever the text holds (including the marker it uses).
TEST(KrnctlRoundTrip, LoneSurrogateEscapesBecomeTheirUnits) {
  // `literal` is pasted verbatim between the quotes of a "str" value, so it is JSON source text,
  // not the decoded string.
  struct Case {
    const char* literal;  // the JSON string literal's inside
    std::u16string units;
  };
  // The cases cover: escapes in either case, pairs joined into one character but still two units,
  // reversed or doubled surrogates staying lone, U+E000 escaped or raw giving the same unit, the
  // marker followed by text that resembles an escape, and an escaped backslash, which yields
  // literal text and no surrogate.
  const Case cases[] = {
      {R"(\udc80)", {0xDC80}},
      {R"(\uDC80)", {0xDC80}},
      {R"(\ud800)", {0xD800}},
      {R"(\ud800x)", {0xD800, u'x'}},
      {R"(x\udbff)", {u'x', 0xDBFF}},
      {R"(\ud83d\ude00)", {0xD83D, 0xDE00}},
      {R"(\ude00\ud83d)", {0xDE00, 0xD83D}},
      {R"(\ud800\ud800\udc00)", {0xD800, 0xD800, 0xDC00}},
      {R"(\ue000)", {0xE000}},
      {"\xEE\x80\x80", {0xE000}},
      {R"(\ue000dc80)", {0xE000, u'd', u'c', u'8', u'0'}},
      {"\xEE\x80\x80" "dc80", {0xE000, u'd', u'c', u'8', u'0'}},
      {R"(\ue000_)", {0xE000, u'_'}},
      {R"(\ue000\udc80)", {0xE000, 0xDC80}},
      {R"(\\udc80)", {u'\\', u'u', u'd', u'c', u'8', u'0'}},
      {R"(\"\udc80\")", {u'"', 0xDC80, u'"'}},
      {"", {}},
  };
  std::string document = R"({"key": null, "value": null, "children": [)";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Child i is keyed by the int i. A comma goes before every child but the first.
    document += (i == 0 ? "" : ",") + std::string(R"({"key": {"t": "int", "v": )") + std::to_string(i) +
                R"(}, "value": {"t": "str", "v": ")" + cases[i].literal + R"("}, "children": []})";
  }
  document += "]}";
  krn_test::TempDir dir;
  const RoundTrip trip = EncodeThenDump(dir, document);
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;

  MVarArray tree;
  // The library's reader is used to check the stored units directly, independently of krnctl's
  // dump.
  ASSERT_TRUE(tree.LoadFromFile(MString::FromUtf8(dir.File("tree.bin"))));
  // The keys were written in ascending order, so child i is case i.
  ASSERT_EQ(tree.Count(), static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].literal);
    const MString* text = tree.ChildAt(static_cast<int32_t>(i)).Value.AsString();
    ASSERT_NE(text, nullptr);
    // View is compared as a u16string, unit by unit, so a merged or split surrogate would show up
    // as a mismatch.
    EXPECT_EQ(std::u16string(text->View()), cases[i].units);
  }

  // The dump of those texts encodes to the same file again.
  WriteText(dir.File("dumped.json"), trip.dump.out);
  const Outcome again = Krnctl({"encode", dir.File("dumped.json"), dir.File("again.bin")});
  ASSERT_EQ(again.code, 0) << again.err;
  // The dump of these texts must encode to the very same bytes as the first encode, which shows
  // that the escaping on output and the mapping on input undo each other.
  EXPECT_EQ(krn_test::ReadWholeFile(dir.File("again.bin")), trip.file);
}

TEST(KrnctlRoundTrip, BigCompactValuesKeepEveryMagnitudeByte) {
  krn_test::TempDir dir;
  // The values are 2^200, -255 padded with many leading zeros, and -0. The -0 case shows that a
  // negative zero stays a compact zero.
  const RoundTrip trip = EncodeThenDump(dir, json(Node(nullptr, nullptr, json::array({
      Node(Int(1), {{"t", "compact"}, {"v", "1606938044258990275541962092341162602522202993782792835301376"}}),
      Node(Int(2), {{"t", "compact"}, {"v", "-00000000000000000000000000000000000000000000000000000000000000000000000000000000255"}}),
      Node(Int(3), {{"t", "compact"}, {"v", "-0"}}),
  }))).dump());
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  MVarArray tree;
  ASSERT_TRUE(tree.LoadFromFile(MString::FromUtf8(dir.File("tree.bin"))));
  // The magnitude is read little-endian, byte 0 being the least significant. Since 2^200 = 1 << (8
  // * 25), exactly 26 magnitude bytes are stored.
  const MCompactInt power = tree.ChildAt(0).Value.ToCompact();  // 2^200: byte 25 is 1, the rest 0
  ASSERT_EQ(power.MagnitudeLength(), 26);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(power.MagnitudeByte(i), 0) << i;
  EXPECT_EQ(power.MagnitudeByte(25), 1);
  EXPECT_FALSE(power.IsNegative());
  const MCompactInt small = tree.ChildAt(1).Value.ToCompact();  // leading zeros do not count
  EXPECT_TRUE(small.Equals(MCompactInt(-255)));
  // -0 parses to zero and keeps the compact type instead of becoming empty or an int.
  EXPECT_TRUE(tree.ChildAt(2).Value.ToCompact().IsZero());
  EXPECT_EQ(tree.ChildAt(2).Value.Type(), mvtCompact);
  const json dumped = json::parse(trip.dump.out);
  // Dump prints the value it stored, not the text it was given: -255 without its zeros, and 0
  // without its sign.
  EXPECT_EQ(dumped["children"][1]["value"]["v"], "-255");
  EXPECT_EQ(dumped["children"][2]["value"]["v"], "0");
}

TEST(KrnctlRoundTrip, LargeDocumentIsStoredCompressedAndReadsBack) {
  // Forty children repeating the same value text make the encoded tree compressible. The keys run
  // from entry-100 down to entry-61.
  json children = json::array();
  for (int i = 0; i < 40; ++i) {
    children.push_back(Node(Str("entry-" + std::to_string(100 - i)), Str("the same text again and again")));
  }
  const std::string document = Node(nullptr, nullptr, children).dump();
  krn_test::TempDir dir;
  const RoundTrip trip = EncodeThenDump(dir, document);
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  ASSERT_GE(trip.file.size(), 4u);
  // A negative length field marks the compressed form.
  EXPECT_LT(LengthField(trip.file), 0);  // compressed
  // The file size equals 4 minus the field, so the field's magnitude counts every byte after it,
  // with nothing trailing.
  EXPECT_EQ(trip.file.size(), static_cast<size_t>(4 - static_cast<int64_t>(LengthField(trip.file))));
  ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;
  EXPECT_EQ(json::parse(trip.dump.out), json::parse(document));
}

// A one-child tree is small enough to be stored plain, behind a positive length.
TEST(KrnctlRoundTrip, SmallDocumentIsStoredPlain) {
  krn_test::TempDir dir;
  const RoundTrip trip = EncodeThenDump(dir, Node(nullptr, nullptr, json::array({Node(Str("A"), Int(5))})).dump());
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  // The 36-byte example tree behind its length.
  EXPECT_EQ(krn_test::ToHex(trip.file),
            krn_test::ToHex(krn_test::Hex("24 00 00 00 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
                                          "03 00 00 00 04 00 00 00 41 00 00 00 | 01 00 00 00 05 00 00 00")));
}

// encode keeps the JSON order and dump shows the stored order; a file that
// went through the library's reader and writer has its children sorted.
TEST(KrnctlRoundTrip, StoredOrderIsShownAndTheLibrarySortsIt) {
  // The keys are written as b, c, a, out of sorted order on purpose.
  const std::string document =
      Node(nullptr, nullptr, json::array({Node(Str("b"), Int(2)), Node(Str("c"), Int(3)), Node(Str("a"), Int(1))}))
          .dump();
  krn_test::TempDir dir;
  const RoundTrip trip = EncodeThenDump(dir, document);
  ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;
  // Dump shows the order encode stored, which is the JSON order.
  EXPECT_EQ(ChildKeys(json::parse(trip.dump.out)), (std::vector<std::string>{"b", "c", "a"}));

  MVarArray tree;
  ASSERT_TRUE(tree.LoadFromFile(MString::FromUtf8(dir.File("tree.bin"))));
  // A load and a save through the library, whose output is then dumped below.
  ASSERT_TRUE(tree.SaveToFile(MString::FromUtf8(dir.File("sorted.bin"))));
  const Outcome sorted = Krnctl({"dump", dir.File("sorted.bin")});
  ASSERT_EQ(sorted.code, 0) << sorted.err;
  // After the library's reader and writer, the children come out sorted by key.
  EXPECT_EQ(ChildKeys(json::parse(sorted.out)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(KrnctlRoundTrip, UnknownTypeCodesAreShownAndStoredAsEmpty) {
  // A root with one child whose key has code 6 and whose value code -7
  // (neither has a body).
  krn_test::TempDir dir;
  // The codes are little-endian 32-bit values. F9 FF FF FF is -7, as the comment above says.
  krn_test::WriteWholeFile(dir.File("codes.bin"),
                           PlainStreamFile(krn_test::Hex("01 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
                                                         "00 00 00 00 | 06 00 00 00 | F9 FF FF FF")));
  const Outcome dump = Krnctl({"dump", dir.File("codes.bin")});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // Codes without a known kind are printed as {"t": "code", "v": n}, keeping the raw number.
  const json codes = Node(nullptr, nullptr, json::array({Node({{"t", "code"}, {"v", 6}}, {{"t", "code"}, {"v", -7}})}));
  EXPECT_EQ(json::parse(dump.out), codes);

  // The writer stores a variant without a value as code 0, so such codes
  // come back empty.
  const RoundTrip trip = EncodeThenDump(dir, codes.dump());
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;
  // Such codes encode to an empty variant, so they read back as null, while a known code such as 3
  // is refused outright in EncodeOfBadDocumentsWritesNothing.
  EXPECT_EQ(json::parse(trip.dump.out), Node(nullptr, nullptr, json::array({Node(nullptr, nullptr)})));
}

TEST(KrnctlRoundTrip, DepthUpToTheReadersLimitIsAccepted) {
  krn_test::TempDir dir;
  // Exactly kMaxDepth levels must pass both encode and dump. One level more is refused in the
  // error tests, and the message there names 64.
  const json deepest = Chain(MVarArray::kMaxDepth);
  const RoundTrip trip = EncodeThenDump(dir, deepest.dump());
  ASSERT_EQ(trip.encode.code, 0) << trip.encode.err;
  ASSERT_EQ(trip.dump.code, 0) << trip.dump.err;
  EXPECT_EQ(json::parse(trip.dump.out), deepest);
}

// ---------------------------------------------------------------- errors

void ExpectOneLineNaming(const Outcome& run, const std::string& file, const std::string& words) {
  // Exit code 1 is kept for bad input or files, apart from code 2 for command-line mistakes.
  // Stdout stays empty, and stderr holds exactly one line naming the file and the given words.
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(IsOneLine(run.err)) << run.err;
  EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
}

TEST(KrnctlErrors, DumpOfBadFilesSaysWhatIsWrong) {
  krn_test::TempDir dir;
  // A genuine compressed file to damage.
  json children = json::array();
  for (int i = 0; i < 30; ++i) children.push_back(Node(Str("key-" + std::to_string(i)), Str("a value that repeats")));
  WriteText(dir.File("big.json"), Node(nullptr, nullptr, children).dump());
  // A compressed file made by encode itself, so that each corruption below hits a real compressed
  // layout.
  ASSERT_EQ(Krnctl({"encode", dir.File("big.json"), dir.File("big.bin")}).code, 0);
  const std::vector<uint8_t> compressed = krn_test::ReadWholeFile(dir.File("big.bin"));
  ASSERT_LT(LengthField(compressed), 0);
  std::vector<uint8_t> flipped = compressed;
  // Toggling bit 0x40 of the middle byte corrupts the compressed content while leaving the length
  // field alone.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> no_length = compressed;
  // Bytes 4 to 7 follow the negative length. Zeroing them gives the uncompressed length 0 that the
  // comment names.
  for (size_t i = 4; i < 8; ++i) no_length[i] = 0;  // uncompressed length 0

  std::vector<uint8_t> deep;  // 65 nested levels, one more than readers take
  // kMaxDepth + 1 copies of the same 12-byte node, each nesting the next. This is one level more
  // than the reader accepts.
  for (int level = 0; level < MVarArray::kMaxDepth + 1; ++level) {
    const std::vector<uint8_t> node = krn_test::Hex("01 00 00 00 00 00 00 00 00 00 00 00");
    deep.insert(deep.end(), node.begin(), node.end());
  }
  const std::vector<uint8_t> empty_root = krn_test::Hex("00 00 00 00 00 00 00 00 00 00 00 00");
  std::vector<uint8_t> trailing_tree = empty_root;
  // The extra byte lies inside the stream's content, after a complete tree. This gives the "after
  // its variant tree" error.
  trailing_tree.push_back(0x00);
  std::vector<uint8_t> trailing_file = PlainStreamFile(empty_root);
  // This extra byte lies after the stream's declared content. It gives the framing error
  // "unexpected bytes after" rather than a tree error.
  trailing_file.push_back(0xFF);

  struct Case {
    const char* name;
    bool exists;
    std::vector<uint8_t> bytes;
    const char* words;
  };
  // The cases run from the outermost layer inward: opening the file, the length framing, the
  // compressed payload, then the tree inside. Each layer has its own words.
  const Case cases[] = {
      {"missing", false, {}, "cannot be opened"},
      {"empty file", true, {}, "too short"},
      {"three bytes", true, krn_test::Hex("01 02 03"), "too short"},
      {"length beyond the end", true, krn_test::Hex("10 00 00 00 01 02"), "too short"},
      {"bytes after the content", true, trailing_file, "unexpected bytes after"},
      {"flipped compressed byte", true, flipped, "damaged compressed payload"},
      {"zero uncompressed length", true, no_length, "damaged compressed payload"},
      {"compressed header cut short", true, krn_test::Hex("FC FF FF FF 00 00 00 00"), "damaged compressed payload"},
      {"not a tree", true, PlainStreamFile(krn_test::Hex("03 00 00 00")), "not a variant tree"},
      {"empty content", true, PlainStreamFile({}), "not a variant tree"},
      {"string body cut short", true, PlainStreamFile(krn_test::Hex("00 00 00 00 03 00 00 00 10 00 00 00 41 00")),
       "not a variant tree"},
      {"nested too deep", true, PlainStreamFile(deep), "not a variant tree"},
      {"bytes after the tree", true, PlainStreamFile(trailing_tree), "after its variant tree"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = dir.File(std::string(test.name) + ".bin");
    // The "missing" case is never written, so its path does not exist.
    if (test.exists) krn_test::WriteWholeFile(path, test.bytes);
    ExpectOneLineNaming(Krnctl({"dump", path}), path, test.words);
  }
  // A directory passed as the file is also reported as "cannot be opened".
  ExpectOneLineNaming(Krnctl({"dump", dir.Path()}), dir.Path(), "cannot be opened");
}

TEST(KrnctlErrors, EncodeOfBadDocumentsWritesNothing) {
  // This is 2^250, one more than the largest compact value accepted in the round-trip documents,
  // 2^250 - 1.
  const std::string too_large_compact = "1809251394333065553493296640760748560207343510400633813116524750123642650624";
  struct Case {
    const char* name;
    std::string document;
    const char* words;
  };
  // Each document breaks one rule. Some are refused by the JSON parser (with line and column), the
  // rest by the checks of node shape, variant type and range. The int range is that of int32.
  // "nan" is accepted as text for a double, but "NaN" is not.
  const Case cases[] = {
      {"cut short", R"({"key": null,)", "bad JSON at line 1"},
      {"not JSON", "not json", "bad JSON at line 1, column 2"},
      {"error on line 3", "{\n\"key\": null,\n\"value\": nul}", "bad JSON at line 3"},
      {"invalid UTF-8", "{\"key\": {\"t\": \"str\", \"v\": \"\xFF\"}, \"value\": null, \"children\": []}", "bad JSON"},
      {"number too big for JSON", R"({"key": {"t": "double", "v": 1e400}, "value": null, "children": []})",
       "bad JSON"},
      {"duplicate member", R"({"key": null, "key": null, "value": null, "children": []})", "\"key\" twice"},
      {"top level not a node", "[]", "a node must be an object"},
      {"child not a node", R"({"key": null, "value": null, "children": [5]})", "at /children/0"},
      {"children missing", R"({"key": null, "value": null})", "needs all of"},
      {"children not a list", R"({"key": null, "value": null, "children": {}})", "must be an array"},
      {"extra member", R"({"key": null, "value": null, "children": [], "size": 1})", "unexpected member \"size\""},
      {"unknown type", R"({"key": null, "value": {"t": "float", "v": 1}, "children": []})",
       "unknown type \"float\""},
      {"value not null or object", R"({"key": 5, "value": null, "children": []})", "at /key"},
      {"type missing", R"({"key": {"v": 5}, "value": null, "children": []})", "needs a type name"},
      {"int too large", R"({"key": {"t": "int", "v": 2147483648}, "value": null, "children": []})",
       "must be an integer"},
      {"int too small", R"({"key": {"t": "int", "v": -2147483649}, "value": null, "children": []})",
       "must be an integer"},
      {"int not integral", R"({"key": {"t": "int", "v": 1.5}, "value": null, "children": []})",
       "must be an integer"},
      {"int as text", R"({"key": {"t": "int", "v": "5"}, "value": null, "children": []})", "must be an integer"},
      {"double as other text", R"({"key": {"t": "double", "v": "NaN"}, "value": null, "children": []})",
       "must be a number"},
      {"text not a string", R"({"key": {"t": "str", "v": 5}, "value": null, "children": []})", "must be a string"},
      {"odd hex", R"({"key": {"t": "blob", "hex": "abc"}, "value": null, "children": []})", "odd number"},
      {"bad hex", R"({"key": {"t": "blob", "hex": "0g"}, "value": null, "children": []})", "not a hex digit"},
      {"blob with v", R"({"key": {"t": "blob", "v": "00"}, "value": null, "children": []})", "unexpected member"},
      {"compact not decimal", R"({"key": {"t": "compact", "v": "12a"}, "value": null, "children": []})",
       "not a decimal number"},
      {"compact empty", R"({"key": {"t": "compact", "v": "-"}, "value": null, "children": []})",
       "not a decimal number"},
      {"compact as number", R"({"key": {"t": "compact", "v": 12}, "value": null, "children": []})",
       "must be a string"},
      {"compact 2^250", R"({"key": {"t": "compact", "v": ")" + too_large_compact + R"("}, "value": null, "children": []})",
       "too large"},
      {"compact -2^250", R"({"key": {"t": "compact", "v": "-)" + too_large_compact + R"("}, "value": null, "children": []})",
       "too large"},
      {"compact far too large", R"({"key": {"t": "compact", "v": ")" + std::string(500, '9') + R"("}, "value": null, "children": []})",
       "too large"},
      {"text with U+0000", R"({"key": {"t": "str", "v": "a\u0000b"}, "value": null, "children": []})",
       "U+0000"},
      {"known code", R"({"key": {"t": "code", "v": 3}, "value": null, "children": []})", "have their own forms"},
      {"nested too deep", Chain(MVarArray::kMaxDepth + 1).dump(), "nested deeper than 64"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new directory per case, so the listing check below sees only this case's files.
    krn_test::TempDir dir;
    const std::string json_path = dir.File("in.json");
    WriteText(json_path, test.document);
    ExpectOneLineNaming(Krnctl({"encode", json_path, dir.File("new.bin")}), json_path, test.words);
    // A failed encode must not create the output file.
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.bin")));

    // An existing output file is left exactly as it was, with nothing beside it.
    WriteText(dir.File("old.bin"), "the old document");
    // The output file already exists this time and holds text that is not a tree.
    ExpectOneLineNaming(Krnctl({"encode", json_path, dir.File("old.bin")}), json_path, test.words);
    EXPECT_EQ(AsText(krn_test::ReadWholeFile(dir.File("old.bin"))), "the old document");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the input and the untouched old file remain, so a failed encode leaves no partial or
    // side file in the output's folder.
    EXPECT_EQ(names, (std::vector<std::string>{"in.json", "old.bin"}));
  }
}

// Positions in parse errors count the document as written, also after the
// texts that reach the JSON library changed in length.
TEST(KrnctlErrors, ErrorPositionsCountTheDocumentAsWritten) {
  // The two texts of a pair have the same length in bytes, and their syntax errors fall at the
  // same place. Only `changed` holds surrogate escapes or the marker, which the tool rewrites
  // before parsing.
  struct Twins {
    std::string changed;  // holds what is rewritten before parsing
    std::string plain;    // the same length in bytes, nothing rewritten
  };
  const Twins twins[] = {
      {R"({"key": {"t": "str", "v": "\udc80\udc81"}, x)", R"({"key": {"t": "str", "v": "\u0041\u0042"}, x)"},
      {"{\"key\": {\"t\": \"str\", \"v\": \"\xEE\x80\x80\"},\n \"value\": nul}",
       "{\"key\": {\"t\": \"str\", \"v\": \"\xE2\x82\xAC\"},\n \"value\": nul}"},
      {R"({"key": {"t": "str", "v": "\ue000"}, "value": null, "children": [}])",
       R"({"key": {"t": "str", "v": "\u00e9"}, "value": null, "children": [}])"},
  };
  for (const Twins& pair : twins) {
    SCOPED_TRACE(pair.changed);
    // Equal lengths make equal reported positions the correct result, so any drift caused by the
    // rewriting shows up.
    ASSERT_EQ(pair.changed.size(), pair.plain.size());
    krn_test::TempDir dir;
    WriteText(dir.File("changed.json"), pair.changed);
    WriteText(dir.File("plain.json"), pair.plain);
    const Outcome changed = Krnctl({"encode", dir.File("changed.json"), dir.File("out.bin")});
    const Outcome plain = Krnctl({"encode", dir.File("plain.json"), dir.File("out.bin")});
    ExpectOneLineNaming(changed, "changed.json", "bad JSON at line ");
    ExpectOneLineNaming(plain, "plain.json", "bad JSON at line ");
    // Cuts "line N, column M" out of the message, up to the colon that follows it.
    const auto position = [](const std::string& err) {
      const size_t at = err.find("line ");
      return err.substr(at, err.find(':', at) - at);
    };
    EXPECT_EQ(position(changed.err), position(plain.err));
  }
}

TEST(KrnctlErrors, EncodeNamesTheFileItCannotReadOrWrite) {
  krn_test::TempDir dir;
  // A missing input is named as unopenable, and no output is created for it.
  ExpectOneLineNaming(Krnctl({"encode", dir.File("absent.json"), dir.File("out.bin")}), dir.File("absent.json"),
                      "cannot be opened");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.bin")));

  WriteText(dir.File("in.json"), Node(nullptr, nullptr).dump());
  const std::string unreachable = dir.File("no-such-folder/out.bin");
  // When the output's folder does not exist, the error names the output path, not the input.
  ExpectOneLineNaming(Krnctl({"encode", dir.File("in.json"), unreachable}), unreachable, "cannot be written");
}

// The worked example of the record format, as a stream file.
TEST(KrnctlIndex, GoldenPackPrintsOneRecordALine) {
  // A stream file holding a pack of one record. The expected output gives its stamp 305419896,
  // number 3 and the record's fields.
  krn_test::TempDir dir;
  krn_test::WriteWholeFile(dir.File("i3.bin"),
                           PlainStreamFile(krn_test::Hex("78 56 34 12 | 03 00 00 00 | 01 00 00 00 |"
                                                         "08 04 | 38 00 20 C8 E6 B2 20 76 | 3A 53 38 F7 E6 B2 20 76 |"
                                                         "00 | 0A 00 00 00 | 43 00 3A 00 5C 00 61 00 00 00")));
  const Outcome run = Krnctl({"dump", "--index", dir.File("i3.bin")});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "{\n  \"stamp\": 305419896,\n  \"number\": 3,\n  \"records\": [\n"
            "    {\"attributes\": 16, \"creation\": 133000000000000000, \"last_write\": 133000000012345678, "
            "\"size\": 0, \"path\": \"C:\\\\a\"}\n  ]\n}\n");

  // A pack with no records prints an empty records array, not an error.
  krn_test::WriteWholeFile(dir.File("i0.bin"), PlainStreamFile(krn_test::Hex("05 00 00 00 00 00 00 00 00 00 00 00")));
  const Outcome empty = Krnctl({"dump", "--index", dir.File("i0.bin")});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\n  \"stamp\": 5,\n  \"number\": 0,\n  \"records\": []\n}\n");
}

// A large index file, compressed by the library that writes them.
TEST(KrnctlIndex, DumpsACompressedIndexFileWrittenByTheLibrary) {
  krn_test::TempDir dir;
  FileDataPack pack;
  pack.stamp = 1700000007;
  pack.number = 7;
  // 3000 records make the library store the file compressed, which the assertion below confirms.
  ASSERT_TRUE(pack.Resize(3000));
  for (int32_t i = 0; i < pack.Count(); ++i) {
    sFileData& record = *pack.records[i];
    record.attributes = i % 10 == 0 ? 0x10 : 0x20;
    record.creationTime = int64_t{133000000000000000} + i;
    record.lastWriteTime = int64_t{133000000012345678} + i;
    // Every tenth record has attributes 0x10 and size 0. The others have sizes above 2^33, which
    // need more than 32 bits.
    record.size = i % 10 == 0 ? int64_t{0} : (int64_t{1} << 33) + i;
    // The paths hold non-ASCII characters, so they test the UTF-8 output of path text.
    record.path = MString::FromUtf8("/home/ann/d\xC3\xA9j\xC3\xA0/f" + std::to_string(i));
  }
  const MString path = MString::FromUtf8(dir.File("i7.bin"));
  ASSERT_TRUE(pack.SaveToFile(path));
  ASSERT_LT(LengthField(krn_test::ReadWholeFile(path.ToUtf8())), 0);  // stored compressed

  const Outcome run = Krnctl({"dump", "--index", path.ToUtf8()});
  ASSERT_EQ(run.code, 0) << run.err;
  const json document = json::parse(run.out);
  EXPECT_EQ(document["stamp"], 1700000007);
  EXPECT_EQ(document["number"], 7);
  ASSERT_EQ(document["records"].size(), 3000u);
  // Samples every 997th record, that is indices 0, 997, 1994 and 2991, covering the start and the
  // end.
  for (int32_t i = 0; i < pack.Count(); i += 997) {
    const json& record = document["records"][static_cast<size_t>(i)];
    // Each printed field must equal the library's value converted with ToInt64.
    EXPECT_EQ(record["attributes"], pack.records[i]->attributes.ToInt64());
    EXPECT_EQ(record["creation"], pack.records[i]->creationTime.ToInt64());
    EXPECT_EQ(record["last_write"], pack.records[i]->lastWriteTime.ToInt64());
    EXPECT_EQ(record["size"], pack.records[i]->size.ToInt64());
    EXPECT_EQ(record["path"], pack.records[i]->path.ToUtf8());
  }
}

TEST(KrnctlErrors, IndexFilesThatAreNotPacksAreNamed) {
  krn_test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* what;
  } cases[] = {
      {"short", PlainStreamFile(krn_test::Hex("00 00 00 00 00 00 00 00")), "is not a pack of file records"},
      {"count", PlainStreamFile(krn_test::Hex("00 00 00 00 00 00 00 00 02 00 00 00 10 00 00 00 00 00 00 00 00")),
       "is not a pack of file records"},
      {"trailing", PlainStreamFile(krn_test::Hex("00 00 00 00 00 00 00 00 00 00 00 00 01")),
       "1 unexpected bytes after its pack of 0 records"},
      {"framing", krn_test::Hex("10 00 00 00 01"), "too short"},
  };
  for (const Case& c : cases) {
    // Files are named after their case, with no extension.
    krn_test::WriteWholeFile(dir.File(c.name), c.file);
    ExpectOneLineNaming(Krnctl({"dump", "--index", dir.File(c.name)}), dir.File(c.name), c.what);
  }
}

TEST(KrnctlErrors, CommandLineMistakesGiveUsage) {
  // The mistakes are: no command, an unknown command, a wrong number of files, --index without a
  // file, a misspelt option, and --help followed by more arguments.
  const std::vector<std::vector<std::string>> mistakes = {
      {}, {"frobnicate"}, {"dump"}, {"dump", "a", "b"}, {"dump", "--index"}, {"dump", "--indx", "a"},
      {"encode", "a"}, {"encode", "a", "b", "c"}, {"--help", "dump"},
  };
  for (const auto& args : mistakes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = Krnctl(args);
    // Exit code 2 with usage on stderr and nothing on stdout sets these apart from file errors,
    // which use code 1.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: krnctl"), std::string::npos) << run.err;
  }
  const Outcome help = Krnctl({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  // rfind at position 0 is a prefix check: --help alone prints usage to stdout, starting with the
  // dump form, and exits 0.
  EXPECT_EQ(help.out.rfind("usage: krnctl dump [--index] FILE", 0), 0u) << help.out;
}

}  // namespace
