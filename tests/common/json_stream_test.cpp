// The streamed reader against the library's reading of the same text: the same
// value, or the same error text, for every body and every cut into blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace quillfen {
namespace {

using namespace std::string_literals;

// What a reading came to: the value's text (kinds of numbers show in it), or
// the error's, or the fact that a value came out of an unreadable text.
std::string outcome(const std::function<Json()>& read) {
  try {
    return "value " + read().dump();
  } catch (const JsonReadError& error) {
    return std::string("error ") + error.what();
  }
}

// The library's reading (read_json on blocks is nlohmann's parser).
std::string by_library(const std::string& text, const MemberFilter& keep = nullptr) {
  return outcome([&] {
    TextBlocks blocks;
    blocks.append(text.data(), text.size());
    return read_json(std::move(blocks), keep);
  });
}

// The streamed reading, the text written from another thread and handed over
// in blocks of `block` bytes.
std::string streamed(const std::string& text, size_t block, const MemberFilter& keep = nullptr) {
  TextStream stream(size_t(1) << 20, block);
  std::string result;
  std::thread reader([&] { result = outcome([&] { return read_json(stream, keep); }); });
  for (size_t at = 0; at < text.size(); at += 1000) {
    if (!stream.append(text.data() + at, std::min<size_t>(1000, text.size() - at))) break;
  }
  stream.close();
  reader.join();
  return result;
}

void expect_same(const std::string& text, const MemberFilter& keep = nullptr) {
  const std::string expected = by_library(text, keep);
  for (const size_t block : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64), size_t(256) << 10}) {
    ASSERT_EQ(streamed(text, block, keep), expected) << "block " << block << ", text: " << text.substr(0, 300);
  }
}

TEST(StreamedJson, ReadsEveryBodyAsTheLibraryDoes) {
  const std::vector<std::string> bodies = {
      // values and their kinds
      R"([{"소속": "1반", "번호": 1, "이름": "김하늘", "1번 점수": 5, "총점": 5.5}])",
      R"([0, -0, 1, -1, 18446744073709551615, 18446744073709551616, 9223372036854775807, -9223372036854775808,
          -9223372036854775809, 0.0, -0.0, 1.5, 1e5, 1E+5, 2.5e-3, 1e-400, 123456789012345678901234567890, 4.9e-324])",
      R"([true, false, null, "", [], {}, [[]], {"a": {}}])",
      R"({"unknown": {"deep": [1, {"x": null}]}, "a": [1, "b", false]})",
      "  \t\r\n [ 1 , 2 ] \n ",
      "42", "\"text\"", "null", "-7", "3.25",
      // escapes, Hangul, surrogate pairs and every UTF-8 length
      R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u00E9\uAC00\u20ac", "\ud83d\ude00", "\uD834\uDD1E", "\u0000x"])",
      "[\"한글 \xF0\x9F\x98\x80 \xC3\xA9 \xE0\xA4\x85 \xED\x9F\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"]",
      // duplicate keys, below and past the size where objects are indexed
      R"([{"a": 1, "b": 2, "a": 3}, {"b": 1, "a": 2}, {"a": 1, "b": 2}, {"a": 1, "a": {"z": [1]}}])",
      [] {
        std::string text = "[{";
        for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return text + "\"k3\":\"last\",\"k0\":[0]}, {\"k0\": 1, \"k1\": 2}]";
      }(),
      // rows that follow the last one's keys, then repeat one of them
      [] {
        std::string row;
        for (int i = 0; i < 20; ++i) row += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return "[{" + row + "\"z\":0}, {" + row + "\"k5\":\"again\",\"new\":1,\"k19\":[]}, {" + row + "\"z\":1}]";
      }(),
      // a byte-order mark, a NUL byte where a token begins (the end of text)
      "\xEF\xBB\xBF[1]", "[1]\0 garbage"s, "\0"s, "[1,\0]"s, "[\"a\0\"]"s,
      // faults: syntax, at the end, in strings, in numbers, on later lines
      "", " ", "[", "[1", "[1,", "[1,]", "[,1]", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,}", "{1: 2}",
      "{\"a\" 1}", "[1 2]", "[1] x", "{} // x", "[tru]", "[nul", "[True]", "[x]", "]", "[}", "{]",
      "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[1e+]", "[-01]", "[1.5e3.2]", "[1e400]", "[-1e400]",
      "[\"abc", "[\"a\\x\"]", "[\"a\\u12\"]", "[\"a\\u12G4\"]", "[\"\\ud83d\"]", "[\"\\ud83dx\"]",
      "[\"\\ud83d\\u0041\"]", "[\"\\ude00\"]", "[\"a\nb\"]", "[\"a\tb\"]", "[\"\x01\"]",
      "[\"\xC0\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xE0\x80\x80\"]", "[\"\xF0\x80\x80\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xE1\x80\"]", "[\"\xE1\x80", "[\"\x80\"]", "[\"\xFF\"]",
      "\xEF\xBB[1]", "\xEF[1]", "\xEF\xBB\xBF", "\xEF\xBB\xBF [1 2]",
      "[\n  {\"a\": 1},\n  {\"b\": 2}\n  {\"c\": 3}\n]", "[\n1,\n\n   2,\n   x]", "{\n \"a\":\n  [1,\n  2,}",
      "[{\"a\":[[[{\"b\":1}]]], \"c\": }]", "[[[[1]]], [[[2]]]]]", "[1, [2, [3, {\"k\": [4]}]], ]",
      "  [1,   \"long text that stops here\"   x]", "[1,\n\"x\"\n,\n{\"y\":2\n,\"z\"\n:\n[\n]\n,\n}]",
  };
  for (const std::string& body : bodies) expect_same(body);
}

// The nesting bound counts every container, members left out included, and
// holds at exactly its depth.
TEST(StreamedJson, NestingIsBoundedAsTheLibraryBoundsIt) {
  const auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  expect_same(nested(MAX_JSON_DEPTH, "1"));
  expect_same(nested(MAX_JSON_DEPTH + 1, "1"));
  expect_same(nested(MAX_JSON_DEPTH - 1, "{\"a\": 1}"));
  expect_same(nested(MAX_JSON_DEPTH, "{\"a\": 1}"));
  expect_same(std::string(MAX_JSON_DEPTH + 1, '['));  // too deep before it is cut short
  const MemberFilter no_secret = [](size_t depth, const std::string& key) { return !(depth == 2 && key == "secret"); };
  expect_same("[{\"secret\": " + nested(MAX_JSON_DEPTH - 2, "") + "}]", no_secret);
  expect_same("[{\"secret\": " + nested(MAX_JSON_DEPTH - 1, "") + "}]", no_secret);
}

TEST(StreamedJson, MembersTheFilterRefusesAreLeftOutAsTheLibraryLeavesThem) {
  const MemberFilter no_secret = [](size_t depth, const std::string& key) { return !(depth == 2 && key == "secret"); };
  for (const char* body : {R"([{"a": 1, "secret": "x", "b": 2}])", R"([{"secret": {"secret": [1, {"c": 2}]}, "a": [3]}])",
                           R"({"secret": 1, "rows": {"secret": 2}})", R"([{"a": {"secret": 1}}, {"secret": null}])",
                           R"([{"secret": "x", "secret": 2, "a": 1, "secret": [}])", R"([{"secret": "\ud800"}])"}) {
    expect_same(body, no_secret);
  }
}

// Realistic rows, cut, flipped and spliced at random: whatever the fault, the
// streamed reader says what the library says, at the same line and column.
TEST(StreamedJson, DamagedBodiesGetTheLibrarysDescription) {
  std::mt19937 random(20270102);
  Json rows = Json::array();
  for (int i = 0; i < 12; ++i) {
    rows.push_back({{"소속", std::to_string(i % 3 + 1) + "반"}, {"번호", i + 1}, {"이름", "학생 \"" + std::to_string(i) + "\""},
                    {"1번 점수", i % 2 ? Json(2.5) : Json(i)}, {"1번 사유", "근거가 부족함\n다시 \t 볼 것 😀"},
                    {"1번 판독내용", i % 4 ? Json("빛에너지를 이용\\하여") : Json(nullptr)}, {"총점", -i}});
  }
  const std::vector<std::string> originals = {rows.dump(), rows.dump(1), rows.dump(2, ' ', true)};
  const char alphabet[] = "[]{}:,\"\\ \n0-1e.tfnu\x01\x80\xEA\xED\xF0";
  for (const std::string& original : originals) {
    for (int round = 0; round < 150; ++round) {
      std::string body = original;
      const size_t at = std::uniform_int_distribution<size_t>(0, body.size() - 1)(random);
      switch (round % 4) {
        case 0: body.resize(at); break;
        case 1: body[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
        case 2: body.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
        default: body.erase(at, std::uniform_int_distribution<size_t>(1, 20)(random)); break;
      }
      const std::string expected = by_library(body);
      for (const size_t block : {size_t(1), size_t(7), size_t(300)}) {
        ASSERT_EQ(streamed(body, block), expected) << "block " << block << ", body: " << body;
      }
    }
  }
}

// A fault far into a long body, past many blocks, is described as the
// library describes it.
TEST(StreamedJson, AFaultDeepIntoABodyIsDescribedAsTheLibraryDescribesIt) {
  std::string body = "[";
  for (int i = 0; i < 30000; ++i) body += "{\"이름\": \"학생\", \"점수\": " + std::to_string(i) + "},";
  body += "{\"이름\": \"학생\" \"점수\": 1}]";
  EXPECT_EQ(streamed(body, size_t(256) << 10), by_library(body));
}

}  // namespace
}  // namespace quillfen
