// The pure rules under the workbook: number reading, exact rounding, column
// list, sheet titles and cell texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/excel_exporter/workbook_plan.h"

namespace quillfen::excel {
namespace {

TEST(NumberReading, ReadsPlainDecimalNotationAndGivesZeroForEverythingElse) {
  struct Case {
    Json value;
    double expected;
  };
  const std::vector<Case> cases = {
      {5, 5},           {2.5, 2.5},      {-3, -3},        {true, 1},          {false, 0},        {nullptr, 0},
      {"7", 7},         {" 7.5\t\n", 7.5}, {"+3", 3},       {"-2", -2},         {".5", 0.5},       {"5.", 5},
      {"1e2", 100},     {"1.5E-1", 0.15}, {"-0", 0},        {"007", 7},         {"7점", 0},        {"", 0},
      {"   ", 0},       {".", 0},        {"e5", 0},        {"1e", 0},          {"1e+", 0},        {"inf", 0},
      {"nan", 0},       {"Infinity", 0}, {"0x10", 0},      {"1_000", 0},       {"1,000", 0},      {"1 000", 0},
      {"--1", 0},       {"+-1", 0},      {"1e999", 0},     {"\u0661", 0},      {"\uFF17", 0},     {Json::array({1}), 0},
      {Json::object(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(_num(c.value), c.expected) << c.value.dump();
}

TEST(Rounding, TakesTheExactBinaryValueAndBreaksExactHalvesToEven) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const std::vector<Case> cases = {
      // The statistics' own examples: a mean of 9/8, and pass rates as count / n * 100.
      {9.0 / 8, 2, 1.12},
      {1.0 / 16 * 100, 1, 6.2},
      {3.0 / 16 * 100, 1, 18.8},
      {23.0 / 80 * 100, 1, 28.7},  // held just below 28.75
      {49.0 / 80 * 100, 1, 61.3},  // held just above 61.25
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.675, 2, 2.67},  // binary value just below the half
      {1.005, 2, 1.0},   // likewise
      {-1.125, 2, -1.12},
      {-2.5, 0, -2},
      {3.5, 0, 4},
      {100, 1, 100},
      {12.0 / 7, 2, 1.71},
      {200.0 / 3, 1, 66.7},
      {1e300, 2, 1e300},
      {1e-300, 2, 0},
      {0.049999999999999996, 1, 0.0},
      {0.05, 1, 0.1},  // 0.05 is held just above the half
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
  }
  EXPECT_FALSE(std::signbit(round_half_even(-0.004, 2))) << "a zero result is written as 0, not -0";
}

TEST(ColumnList, IsTheUnionOfAllKeysInFirstSeenOrder) {
  const Json rows = Json::parse(R"([{"b": 1, "a": 2}, {"a": 3, "c": 4}, {}, {"d": null, "b": 5}])");
  EXPECT_EQ(_columns(rows), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_TRUE(_columns(Json::parse("[{}, {}]")).empty());
}

TEST(SheetTitles, AreCutMadeLegalAndUnique) {
  const std::string thirty(30, 'x');
  struct Case {
    std::vector<std::string> wanted;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"1반", "2반"}, {"1반", "2반"}},
      {{"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라"},
       {"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나"}},
      {{"a/b\\c", "[x]:*?"}, {"a_b_c", "_x____"}},
      {{"'quoted'"}, {"_quoted_"}},
      {{""}, {"(빈 이름)"}},
      {{"a\x01\x1f" "b"}, {"ab"}},
      {{"통계분석", "통계분석"}, {"통계분석", "통계분석 (2)"}},
      {{"History"}, {"History (2)"}},
      {{"ClassA", "classa", "CLASSA"}, {"ClassA", "classa (2)", "CLASSA (3)"}},
      {{"Ärger", "ärger"}, {"Ärger", "ärger (2)"}},
      {{thirty + "1", thirty + "2"}, {thirty, std::string(27, 'x') + " (2)"}},
      {{"a (2)", "a", "a"}, {"a (2)", "a", "a (3)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sheet_titles(c.wanted), c.expected) << c.wanted.front();
  }
}

TEST(CellText, DropsWhatXmlCannotCarryAndKeepsEverythingElse) {
  EXPECT_EQ(clean_text("줄\n바꿈\t탭\r"), "줄\n바꿈\t탭\r");
  EXPECT_EQ(clean_text(std::string("a\0b\x01\x08\x0b\x0c\x1f" "c", 9)), "abc");
  EXPECT_EQ(clean_text("x\uFFFEy\uFFFF"), "xy");
  EXPECT_EQ(clean_text("emoji 😀 stays"), "emoji 😀 stays");
  EXPECT_EQ(clean_text("bad \xC3 byte \xED\xA0\x80"), "bad \uFFFD byte \uFFFD\uFFFD\uFFFD");
}

TEST(CellText, IsCutToTheLengthOfOneSpreadsheetCell) {
  EXPECT_EQ(clean_text(std::string(40000, 'a')).size(), 32767u);
  // Characters outside the basic plane take two of the 32,767 units.
  std::string astral;
  for (int i = 0; i < 20000; ++i) astral += "😀";
  EXPECT_EQ(clean_text(astral).size(), 16383u * 4);
  std::string hangul;
  for (int i = 0; i < 32767; ++i) hangul += "가";
  EXPECT_EQ(clean_text(hangul), hangul);
}

// The planner that takes the texts out of its payload must plan exactly
// what the copying one plans: a text taken twice, or read after it was
// taken (statistics, class values, widths), would show here.
TEST(ConsumingPlan, EqualsTheCopyingPlan) {
  const std::vector<std::string> payloads = {
      // classes, statistics from text numbers, dirty and long texts, missing keys
      R"J([{"번호": 1, "이름": "김민수", "소속": "2반", "1번 점수": "5", "1번 사유": "근거\u0001 충분", "1번 판독내용": "광합성", "총점": "5"},
           {"번호": 2, "이름": "이서연", "소속": "1반", "1번 점수": 3, "1번 사유": "부분 점수", "총점": 3, "비고": [1, "둘"]},
           {"번호": 3, "소속": "2반", "1번 점수": 5, "1번 사유": "만점", "1번 판독내용": null, "총점": 5.5}])J",
      // no class column: one result sheet with every column, the texts included
      R"J([{"이름": "가", "1번 판독내용": "엽록체에서 빛에너지를", "점수": true}, {"이름": "나", "메모": "긴 메모"}])J",
      // classes without totals: no statistics sheet
      R"J([{"소속": 1, "이름": "가"}, {"소속": 2, "이름": "나"}, {"소속": 1, "이름": "다"}])J",
  };
  auto same = [](const WorkbookPlan& a, const WorkbookPlan& b) {
    if (a.sheets.size() != b.sheets.size()) return false;
    for (size_t i = 0; i < a.sheets.size(); ++i) {
      const SheetPlan& x = a.sheets[i];
      const SheetPlan& y = b.sheets[i];
      if (x.title != y.title || x.headers != y.headers || x.rows != y.rows || x.align != y.align || x.widths != y.widths) {
        return false;
      }
    }
    return true;
  };
  for (const std::string& text : payloads) {
    SCOPED_TRACE(text);
    const Json payload = Json::parse(text);
    const WorkbookPlan copied = plan_workbook(payload);
    Json owned = payload;
    const WorkbookPlan taken = plan_workbook(std::move(owned));
    EXPECT_TRUE(same(copied, taken));
    EXPECT_GT(copied.sheets.size(), 0u);
    // Read as the route reads it, without the transcripts that no sheet shows.
    TextBlocks blocks;
    blocks.append(text.data(), text.size());
    EXPECT_TRUE(same(copied, plan_workbook(read_json(std::move(blocks), transcripts_left_out()))));
  }
}

// Transcripts go only once a row has shown the class column: without one,
// or before the first, the result sheet may still need them.
TEST(TranscriptFilter, LeavesOutTranscriptsOnlyOnceTheClassColumnIsKnown) {
  const std::string text = R"J([{"이름": "가", "1번 판독내용": "첫 줄"},
      {"1번 판독내용": "둘째", "소속": null, "2번 판독내용": "셋째"},
      {"이름": "다", "1번 판독내용": "넷째", "메모": {"1번 판독내용": "안쪽"}}])J";
  TextBlocks blocks;
  blocks.append(text.data(), text.size());
  EXPECT_EQ(read_json(std::move(blocks), transcripts_left_out()),
            Json::parse(R"J([{"이름": "가", "1번 판독내용": "첫 줄"}, {"1번 판독내용": "둘째", "소속": null},
                             {"이름": "다", "메모": {"1번 판독내용": "안쪽"}}])J"));
}

}  // namespace
}  // namespace quillfen::excel
