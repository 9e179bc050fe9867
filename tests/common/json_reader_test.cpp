/*
 * Checks read_json against the parser of the JSON library and escape_controls against fixed pairs.
 * For ordinary text the two readers must agree on values and member order, duplicates included.
 * Beyond that read_json sets limits of its own, on nesting and on number range, and reports each
 * refusal as a JsonReadError whose text names the cause.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "common/text.h"

namespace quillfen {
namespace {

// nested(2, \"1\") gives [[1]].
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ReadJson, ReadsWhatTheLibraryReadsInTheSameOrder) {
  // 18446744073709551615 is the largest unsigned 64-bit integer; read as a double it would be
  // rounded. The keys are not in alphabetical order, so a reader that sorted them would fail on
  // the dump.
  const std::string text =
      R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5,"한글\n"],"m":{"y":{},"x":[]},"e":""})";
  const Json read = read_json(text);
  EXPECT_EQ(read, Json::parse(text));
  EXPECT_EQ(read.dump(), Json::parse(text).dump());
  EXPECT_EQ(read_json(" 42 "), Json(42));
  EXPECT_EQ(read_json("\"x\""), Json("x"));
}

TEST(ReadJson, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  // Past the size at which the reader indexes an object, and below it.
  for (int members : {3, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // With 3 members the text holds k0, k1, k2, k1, k0. The result has 3 members, still begins
    // with k0, and carries the later values.
    text += "\"k1\":\"last\",\"k0\":{\"inner\":[1]}}";
    const Json read = read_json(text);
    EXPECT_EQ(read.dump(), Json::parse(text).dump());
    EXPECT_EQ(read.size(), static_cast<size_t>(members));
    EXPECT_EQ(read.begin().key(), "k0");
    EXPECT_EQ(read["k1"], "last");
  }
}

TEST(ReadJson, RefusesWhatNoRealDocumentHolds) {
  const struct {
    const char* label;
    std::string text;
    const char* says;
  } cases[] = {
      {"too deep", nested(MAX_JSON_DEPTH + 1), "중첩"},
      {"far too deep", nested(100'000), "중첩"},
      {"deep objects", repeated("{\"a\":", 50'000), "중첩"},
      {"number out of range", "[1e400]", "1e400"},
      {"syntax", "{\"a\":", "parse error"},
      {"empty", "", "parse error"},
      {"trailing text", "{} x", "parse error"},
      {"comment", "{} // x", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      read_json(c.text);
      // Reached only if read_json returned. An exception of another type is not caught here and
      // fails the test too.
      ADD_FAILURE() << "read";
    } catch (const JsonReadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  // The limit itself is allowed and one level more, the first case above, is not.
  EXPECT_EQ(read_json(nested(MAX_JSON_DEPTH, "1")), Json::parse(nested(MAX_JSON_DEPTH, "1")));
}

TEST(ReadJson, AnObjectOfTwoHundredThousandMembersIsRead) {
  std::string text = "{";
  for (int i = 0; i < 200'000; ++i) text += "\"member" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  const Json read = read_json(text);
  ASSERT_EQ(read.size(), 200'000u);
  EXPECT_EQ(read["member199999"], 199'999);
  // Looking up a position as well as a key shows that members keep the order of the text even in a
  // large object.
  EXPECT_EQ(std::next(read.begin(), 123'456).key(), "member123456");
}

TEST(EscapeControls, KeepsEveryLineOneLineAndTextReadable) {
  // Unicode line breaks and direction marks are escaped along with the ASCII controls, as they too
  // can split or reorder a displayed line. Bytes that are not valid UTF-8 come out one by one,
  // while Korean text passes unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"평범한 주소 https://a.example/한글", "평범한 주소 https://a.example/한글"},
      {"a\r\n2026-12-18 [INFO] forged", "a\\r\\n2026-12-18 [INFO] forged"},
      {"tab\tnul" + std::string(1, '\0') + "esc\x1b", "tab\\tnul\\x00esc\\x1B"},
      {"next line \xC2\x85 line sep \xE2\x80\xA8", "next line \\u{0085} line sep \\u{2028}"},
      {"override \xE2\x80\xAEtxt.exe", "override \\u{202E}txt.exe"},
      {"broken \xFF\xC3", "broken \\xFF\\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
}

}  // namespace
}  // namespace quillfen
