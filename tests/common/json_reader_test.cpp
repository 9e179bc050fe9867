/*
 * Checks read_json on strings, on blocks with a member filter and on a stream filled by another
 * thread, and checks that escape_controls makes control characters visible. Results are mostly
 * compared with what Json::parse makes of the same text, and failures are expected as
 * JsonReadError. The stream tests keep one order: start the reader, append until the stream
 * refuses, close it, then join. The value read on the other thread is looked at only after the
 * join.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace quillfen {
namespace {

// With nothing inside, the innermost array is empty: a depth of 3 gives "[[[]]]".
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ReadJson, ReadsWhatTheLibraryReadsInTheSameOrder) {
  const std::string text =
      R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5,"한글\n"],"m":{"y":{},"x":[]},"e":""})";
  const Json read = read_json(text);
  EXPECT_EQ(read, Json::parse(text));
  // Comparing the dumped texts also checks the order of the members. The number
  // 18446744073709551615 in the text is 2^64 - 1, which fits only an unsigned 64-bit value.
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
    // Follows the loop's trailing comma with two repeated keys in reverse order. For 3 members the
    // result must be k0 with the object, k1 with "last", then k2 with 2, still three members.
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
      // Reached only if nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "read";
    } catch (const JsonReadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  // The bound is inclusive: exactly MAX_JSON_DEPTH arrays are read, and one more is refused above.
  EXPECT_EQ(read_json(nested(MAX_JSON_DEPTH, "1")), Json::parse(nested(MAX_JSON_DEPTH, "1")));
}

TEST(ReadJson, AnObjectOfTwoHundredThousandMembersIsRead) {
  std::string text = "{";
  for (int i = 0; i < 200'000; ++i) text += "\"member" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Turns the last comma into the closing brace. At this size, comparing each key with all earlier
  // ones would take about 20 billion comparisons, so the lookup must not grow that way.
  text.back() = '}';
  const Json read = read_json(text);
  ASSERT_EQ(read.size(), 200'000u);
  EXPECT_EQ(read["member199999"], 199'999);
  EXPECT_EQ(std::next(read.begin(), 123'456).key(), "member123456");
}

// Left-out members vanish with everything inside them, at the depth asked
// for only, and their nesting still counts against the bound.
TEST(ReadJson, MembersTheFilterRefusesAreLeftOutWholly) {
  // Returns true to keep a member. Depth counts the open containers, so a key of an object inside
  // the outer array is at 2, while one in an object nested within that is at 3 and stays.
  const MemberFilter no_secret_in_rows = [](size_t depth, const std::string& key) {
    return !(depth == 2 && key == "secret");
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"([{"a": 1, "secret": "x", "b": 2}])", R"([{"a": 1, "b": 2}])"},
      {R"([{"secret": {"secret": [1, {"c": 2}]}, "a": [3]}])", R"([{"a": [3]}])"},
      {R"({"secret": 1, "rows": {"secret": 2}})", R"({"secret": 1, "rows": {}})"},
      {R"([{"a": {"secret": 1}}, {"secret": null}])", R"([{"a": {"secret": 1}}, {}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextBlocks blocks;
    blocks.append(c.text, std::strlen(c.text));
    EXPECT_EQ(read_json(std::move(blocks), no_secret_in_rows), Json::parse(c.expected));
  }
  // The array and object around the secret bring the nesting to MAX_JSON_DEPTH + 2, so the text
  // must be refused although the filter would drop the deep part.
  const std::string deep = "[{\"secret\": " + std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']') + "}]";
  TextBlocks blocks;
  blocks.append(deep.data(), deep.size());
  EXPECT_THROW(read_json(std::move(blocks), no_secret_in_rows), JsonReadError);
}

// A text handed over from another thread in pieces of every size reads as the
// whole text does; a reader that fails stops the writer instead of leaving it
// waiting, and a text cut short is an error, not a value.
TEST(TextStream, ReadsWhileAnotherThreadWritesAndStopsTheWriterOnFailure) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string(R"({"이름": "학생", "점수": )") + std::to_string(i) + "}";
  text += "]";
  const Json expected = read_json(text);
  // The text is about 749,000 bytes against a bound of 65536. Single bytes cut every Hangul
  // character apart, and the largest piece hands over the whole text in one call.
  for (const size_t piece : {size_t(1), size_t(4093), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    // A small bound, so that the writer waits for the reader many times.
    TextStream stream(64 << 10);
    Json read;
    std::thread reader([&] { read = read_json(stream); });
    bool accepted = true;
    for (size_t at = 0; at < text.size() && accepted; at += piece) {
      accepted = stream.append(text.data() + at, std::min(piece, text.size() - at));
    }
    // Only closing tells the reader that nothing follows the last bracket, so it has to come
    // before the join.
    stream.close();
    reader.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(read, expected);
  }
  {
    TextStream stream(64 << 10);
    std::thread reader([&] { EXPECT_THROW(read_json(stream), JsonReadError); });
    // The fault stands in the first bytes and the rest is padding. Up to 64 MiB are offered, far
    // beyond the bound, so the writer gets through only if the failed reader does not stop it.
    const std::string broken = "[1, 2, }" + std::string(1 << 20, ' ');
    bool accepted = true;
    for (int round = 0; round < 64 && accepted; ++round) accepted = stream.append(broken.data(), broken.size());
    stream.close();
    reader.join();
    EXPECT_FALSE(accepted);
  }
  {
    TextStream stream;
    std::thread reader([&] { EXPECT_THROW(read_json(stream), JsonReadError); });
    const std::string cut = text.substr(0, text.size() / 2);
    stream.append(cut.data(), cut.size());
    stream.close();
    reader.join();
  }
}

TEST(EscapeControls, KeepsEveryLineOneLineAndTextReadable) {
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
