// The grading prompt: golden bytes for a full rubric, the rules text, the
// insertion of values, and absent versus present-but-empty keys.
#include <gtest/gtest.h>

#include "prompts/rubric_prompt.h"
#include "common/text.h"
#include "support/files.h"

namespace quillfen {
namespace {

// Splits at each line feed and keeps empty pieces, so there is one entry more than the text has
// line feeds: "a\nb\n" gives "a", "b" and "". The tests below pick prompt lines by zero-based
// index into the result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));  // "" after a final line feed
  return lines;
}

const std::string kDefaultRules = "별도 특별 지침 없음 (모범 답안 및 배점 기준으로 평가)";

TEST(GradingPrompt, FullRubricMatchesTheGoldenBytes) {
  // Combines a fractional score, a two-line answer, rules that are padded, blank, quoted or
  // multi-line, and an extra key. The golden file is read in binary mode, so even a changed line
  // ending counts as a difference.
  const Json rubric = {{"max_score", 2.5},
                       {"model", "광합성은 빛 에너지를\n화학 에너지로 바꾸는 과정이다."},
                       {"rules", {"  엽록체 언급 시 1점  ", "", "   ", "\"빛\" 누락 시 0점\n(예외 없음)"}},
                       {"unused", true}};
  const std::string golden = testing::read_file(testing::source_dir() / "tests/prompts/golden/full_rubric_prompt.txt");
  EXPECT_EQ(build_grading_prompt(rubric), golden);
}

TEST(GradingPrompt, EmptyRubricHasFortyFiveLinesWithDefaults) {
  const auto lines = lines_of(build_grading_prompt(Json::object()));
  // The 45 lines each end in a line feed, so the split yields 46 entries, the last one empty.
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[45], "");  // the text ends with a line feed
  EXPECT_EQ(lines[44], "}");
  EXPECT_EQ(lines[27], "\u25A0 문항 배점 (만점): 0점");
  EXPECT_EQ(lines[28], "\u25A0 모범 답안: ");
  EXPECT_EQ(lines[29], "없음");
  EXPECT_EQ(lines[32], kDefaultRules);
}

TEST(GradingPrompt, SpecialCharactersAreExact) {
  const auto lines = lines_of(build_grading_prompt(Json::object()));
  std::string bar;
  for (int i = 0; i < 70; ++i) bar += "\xE2\x95\x90";
  for (int index : {3, 5, 12, 14, 24, 26, 34, 36}) EXPECT_EQ(lines[index], bar) << "line " << index + 1;
  // substr counts bytes: a three-byte symbol and a space make 4, a four-byte one and a space make
  // 5, and two three-byte symbols with their spaces make 8. A variation selector would sit where
  // the space is expected.
  EXPECT_EQ(lines[4].substr(0, 4), "\xE2\xAD\x90 ");  // U+2B50, no variation selector after it
  EXPECT_EQ(lines[13].substr(0, 5), "\xF0\x9F\x9A\xA8 ");
  EXPECT_EQ(lines[25].substr(0, 5), "\xF0\x9F\x93\x8B ");
  EXPECT_EQ(lines[31].substr(0, 8), "\xE2\x96\xA0 \xE2\xAD\x90 ");
  EXPECT_NE(lines[0].find("중\xC2\xB7고등학교"), std::string::npos);
  EXPECT_EQ(lines[15], "1. [백지 최우선 판별]: ");
  EXPECT_EQ(lines[17].substr(0, 5), "   - ");
  EXPECT_EQ(lines[39], "  \"ocr_text\": \"학생 손글씨 추출 내용\",");
}

TEST(GradingPrompt, RulesText) {
  struct Case {
    const char* what;
    Json rules;
    std::string expected;
  };
  // Braces make a list or an object, parentheses a single value: Json{"가\n나"} is a one-item list
  // and gets a number, while Json("  \n ") is plain text. Numbers count kept items only, so the
  // fifth entry of the first case becomes 2.
  const std::vector<Case> cases = {
      {"list trimmed, blanks and non-texts skipped", Json{"  첫째 기준 ", "", 5, "   ", "둘째 기준"},
       "1. 첫째 기준\n2. 둘째 기준"},
      {"inner line feeds of an item kept", Json{"가\n나"}, "1. 가\n나"},
      {"ideographic spaces trimmed", Json{"\u3000기준\u3000"}, "1. 기준"},
      {"all items blank or not texts", Json{"", " ", nullptr, Json::array({"x"}), Json::object(), true}, kDefaultRules},
      {"empty list", Json::array(), kDefaultRules},
      {"text trimmed, inner line feeds kept, no numbering", Json("  기준 하나\n기준 둘  "), "기준 하나\n기준 둘"},
      {"blank text", Json("  \n "), kDefaultRules},
      {"null", Json(), kDefaultRules},
      {"number", Json(3), kDefaultRules},
      {"object", Json{{"a", "b"}}, kDefaultRules},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(teacher_rules_text(c.rules), c.expected) << c.what;
    const std::string prompt = build_grading_prompt(Json{{"rules", c.rules}});
    // The heading before and the blank line after pin both ends, so leftover text around the rules
    // would make the search fail.
    EXPECT_NE(prompt.find("인정 답안:\n" + c.expected + "\n\n"), std::string::npos) << c.what;
  }
}

TEST(GradingPrompt, MaxScoreAndModelValues) {
  struct Case {
    Json value;
    std::string text;
  };
  // Numbers keep their JSON form, so 10 and 10.0 differ. Text goes in untrimmed: " 10 점" shows as
  // " 10 점점" on the score line, which adds its own suffix.
  const std::vector<Case> cases = {{10, "10"}, {2.5, "2.5"}, {10.0, "10.0"}, {-3, "-3"}, {"10", "10"},
                                   {" 10 점", " 10 점"}, {0.1, "0.1"}};
  for (const auto& c : cases) {
    const auto lines = lines_of(build_grading_prompt(Json{{"max_score", c.value}, {"model", c.value}}));
    EXPECT_EQ(lines[27], "\u25A0 문항 배점 (만점): " + c.text + "점") << c.value.dump();
    EXPECT_EQ(lines[29], c.text) << c.value.dump();
  }
}

TEST(GradingPrompt, PresentButEmptyKeysKeepTheirValue) {
  const auto lines = lines_of(build_grading_prompt(Json{{"max_score", ""}, {"model", ""}}));
  // The defaults 0 and 없음 stand in for absent keys, not for empty text.
  EXPECT_EQ(lines[27], "\u25A0 문항 배점 (만점): 점");
  EXPECT_EQ(lines[29], "");
  EXPECT_EQ(lines[30], "");
}

TEST(GradingPrompt, MultiLineModelAnswerTakesSeveralLines) {
  const auto lines = lines_of(build_grading_prompt(Json{{"model", "첫 줄\n둘째 줄"}}));
  // The line feed inside the answer adds one entry to the 46 of an empty rubric.
  ASSERT_EQ(lines.size(), 47u);
  EXPECT_EQ(lines[29], "첫 줄");
  EXPECT_EQ(lines[30], "둘째 줄");
}

TEST(GradingPrompt, RubricThatIsNoObjectIsRefused) {
  for (const Json& bad : {Json::array({1}), Json("text"), Json(3)}) {
    EXPECT_THROW(build_grading_prompt(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(GradingPrompt, SystemInstructionIsOneLineOf140Characters) {
  const std::string instruction = GRADING_SYSTEM_INSTRUCTION;
  EXPECT_EQ(instruction.find('\n'), std::string::npos);
  size_t code_points = 0;
  // Counts bytes that lack the UTF-8 continuation pattern 10xxxxxx, so a three-byte syllable adds
  // one.
  for (unsigned char c : instruction) code_points += (c & 0xC0) != 0x80;
  EXPECT_EQ(code_points, 140u);
  EXPECT_EQ(instruction.rfind("당신은 한국 중\xC2\xB7고등학교", 0), 0u);
}

TEST(TextHelpers, TrimAndFirstCodePoints) {
  EXPECT_EQ(trim_white_space(" \t\u00A0가 나\u3000\n"), "가 나");
  EXPECT_EQ(trim_white_space("\u3000\u3000"), "");
  // The limit counts characters: 2 keeps six of the nine bytes, and a limit past the end returns
  // the whole text.
  EXPECT_EQ(first_code_points("가나다", 2), "가나");
  EXPECT_EQ(first_code_points("ab", 40), "ab");
}

}  // namespace
}  // namespace quillfen
