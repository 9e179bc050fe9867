// The workbook as a teacher's spreadsheet program sees it: every case is
// built by the exporter and read back with openpyxl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "excel_exporter/workbook_reader.h"
#include "services/excel_exporter/excel_exporter.h"

namespace quillfen::excel {
namespace {

using testing::body_style;
using testing::ExpectedStyle;
using testing::header_style;
using testing::read_workbook;
using testing::sheet_titles;
using testing::sheet_values;

// Runs the whole way from payload to workbook bytes and back to JSON. Values, cell types, titles
// and column widths are there without styles; tests that look at fill, font, border or alignment
// must pass true.
Json read_back(const Json& payload, bool with_styles = false) {
  return read_workbook(generate_styled_excel(payload), with_styles);
}

// The result refers into the workbook passed in, so that workbook must outlive it. A missing title
// throws, since there is no sheet to refer to, and the test fails with the title in the message.
const Json& sheet_named(const Json& workbook, const std::string& title) {
  for (const Json& sheet : workbook["sheets"]) {
    if (sheet["title"] == title) return sheet;
  }
  throw std::runtime_error("no sheet " + title);
}

// Column letter → width, as the reader reports them.
Json widths(std::initializer_list<std::pair<const char*, double>> entries) {
  // Starting from an object keeps an empty list equal to {} and not to null.
  Json out = Json::object();
  for (const auto& [letter, width] : entries) out[letter] = width;
  return out;
}

// The statistics sheet is centred; class and result sheets are not. Checks are EXPECTs, so one run
// names each wrong cell by sheet, row and column.
void expect_styled(const Json& sheet, bool centred) {
  const Json& rows = sheet["rows"];
  for (size_t r = 0; r < rows.size(); ++r) {
    // Sheet row r + 1: the header, then zebra on the even sheet rows 2, 4, …
    const ExpectedStyle expected = r == 0 ? header_style(centred) : body_style(centred, (r + 1) % 2 == 0);
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const Json& cell = rows[r][c];
      const std::string where = sheet["title"].get<std::string>() + " row " + std::to_string(r + 1) + " col " + std::to_string(c + 1);
      EXPECT_EQ(cell["fill"], expected.fill) << where;
      EXPECT_EQ(cell["font"], expected.font) << where;
      EXPECT_EQ(cell["border"], expected.border) << where;
      EXPECT_EQ(cell["align"], expected.align) << where;
    }
  }
}

// Scratch folders of this process still present in the temporary folder.
size_t scratch_folders_left() {
  // The process id in the prefix keeps folders of other test processes running at the same time
  // out of the count.
  const std::string prefix = std::string(SCRATCH_PREFIX) + std::to_string(getpid()) + "-";
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST(ExcelWorkbook, TwoClassesGiveStatisticsThenOneStyledSheetPerClassInClassOrder) {
  // The payload names 2반 first, so the expected titles show that classes are sorted and not taken
  // in order of arrival.
  const Json payload = Json::parse(R"J([
    {"번호": 1, "이름": "김하늘", "소속": "2반", "1번 점수": 5, "1번 사유": "핵심어 모두 포함", "1번 판독내용": "광합성", "2번 점수": 3, "총점": 8},
    {"번호": 2, "이름": "이바다", "소속": "1반", "1번 점수": 4, "1번 사유": "일부 누락", "1번 판독내용": "광합", "2번 점수": 3, "총점": 7},
    {"번호": 3, "이름": "박산", "소속": "2반", "1번 점수": 2, "1번 사유": "오답", "1번 판독내용": "호흡", "2번 점수": 1, "총점": 3}
  ])J");
  const Json workbook = read_back(payload, true);
  ASSERT_EQ(sheet_titles(workbook), (std::vector<std::string>{"통계분석", "1반", "2반"}));

  const Json& stats = sheet_named(workbook, "통계분석");
  // The best score is taken over all classes: 5 for question 1 and 3 for question 2. In 2반 one of
  // two pupils reaches each, giving 50 and 50; in 1반 the single pupil has 4 and 3, giving 0 and
  // 100. The mean of 2반 is (8 + 3) / 2 = 5.5.
  EXPECT_EQ(sheet_values(stats), Json::parse(R"J([
    ["학급(반)", "총 응시자수 (명)", "최고 총점 (점)", "최저 총점 (점)", "학급 평균 점수 (점)", "1번 만점통과율(%)", "2번 만점통과율(%)"],
    ["1반", 1, 7, 7, 7, 0, 100],
    ["2반", 2, 8, 3, 5.5, 50, 50]
  ])J"));
  // Statistics columns have a fixed width of 20, unlike class sheets, whose widths follow their
  // contents.
  EXPECT_EQ(stats["widths"], widths({{"A", 20}, {"B", 20}, {"C", 20}, {"D", 20}, {"E", 20}, {"F", 20}, {"G", 20}}));
  expect_styled(stats, true);

  const Json& second = sheet_named(workbook, "2반");
  // A class sheet leaves out the class and the "판독내용" columns and shows "사유" under the header "채점
  // 근거". Rows keep the order in which they were sent.
  EXPECT_EQ(sheet_values(second), Json::parse(R"J([
    ["번호", "이름", "1번 점수", "1번 채점 근거", "2번 점수", "총점"],
    [1, "김하늘", 5, "핵심어 모두 포함", 3, 8],
    [3, "박산", 2, "오답", 1, 3]
  ])J"));
  // Longest shown values: 2, 3, 5, 9 ("1번 채점 근거" as shown, "핵심어 모두 포함"), 5, 2 → +5, at least 12.
  EXPECT_EQ(second["widths"], widths({{"A", 12}, {"B", 12}, {"C", 12}, {"D", 14}, {"E", 12}, {"F", 12}}));
  expect_styled(second, false);
  expect_styled(sheet_named(workbook, "1반"), false);
}

TEST(ExcelWorkbook, ClassesWithoutTotalsGiveOnlyTheClassSheets) {
  const Json workbook = read_back(Json::parse(R"J([
    {"이름": "가", "소속": "B", "1번 점수": 1}, {"이름": "나", "소속": "A", "1번 점수": 2}])J"));
  EXPECT_EQ(sheet_titles(workbook), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(sheet_values(sheet_named(workbook, "A")), Json::parse(R"J([["이름", "1번 점수"], ["나", 2]])J"));
}

TEST(ExcelWorkbook, RowsWithoutClassGiveOneResultSheetWithEveryColumnAsSentAndNoWidths) {
  // Without a class column nothing is renamed or left out, in contrast to a class sheet. The last
  // three rows have only a name, so their other cells must be present but empty.
  const Json workbook = read_back(Json::parse(R"J([
    {"이름": "가", "1번 점수": 1, "1번 사유": "근거", "1번 판독내용": "답", "총점": 1},
    {"이름": "나", "1번 점수": 2, "1번 사유": "근거2", "1번 판독내용": "답2", "총점": 2},
    {"이름": "다"}, {"이름": "라"}, {"이름": "마"}])J"),
                                  true);
  ASSERT_EQ(sheet_titles(workbook), (std::vector<std::string>{"채점결과"}));
  const Json& sheet = workbook["sheets"][0];
  EXPECT_EQ(sheet_values(sheet), Json::parse(R"J([
    ["이름", "1번 점수", "1번 사유", "1번 판독내용", "총점"],
    ["가", 1, "근거", "답", 1],
    ["나", 2, "근거2", "답2", 2],
    ["다", null, null, null, null],
    ["라", null, null, null, null],
    ["마", null, null, null, null]
  ])J"));
  EXPECT_EQ(sheet["widths"], Json::object());
  // Five data rows: sheet rows 2, 4 and 6 light, 3 and 5 plain, empty cells styled too.
  expect_styled(sheet, false);
  // Index 5 is sheet row 6, even and so light; index 4 is sheet row 5, odd and so plain. Both are
  // empty total cells, which shows that the zebra does not depend on a value.
  EXPECT_EQ(sheet["rows"][5][4]["fill"], "solid:FFF8FAFC:FFF8FAFC");
  EXPECT_EQ(sheet["rows"][4][4]["fill"], "none");
}

TEST(ExcelWorkbook, KeyOfOneRowIsAColumnEverywhereAndReadsZeroWhereMissing) {
  const Json workbook = read_back(Json::parse(R"J([
    {"소속": "1반", "총점": 4},
    {"소속": "1반", "총점": 6, "2번 점수": 3}])J"));
  // The first row has no "2번 점수" and counts as 0 against a best of 3, so one of two passes: 50.
  // The class sheet below leaves the same cell empty and does not write that 0.
  EXPECT_EQ(sheet_values(sheet_named(workbook, "통계분석"))[1], Json::parse(R"J(["1반", 2, 6, 4, 5, 50])J"));
  EXPECT_EQ(sheet_values(sheet_named(workbook, "1반")), Json::parse(R"J([["총점", "2번 점수"], [4, null], [6, 3]])J"));
}

TEST(ExcelWorkbook, ClassOfNullInEveryRowGivesOneSheetAndAnEmptyClassCell) {
  // Null in each row is a single kind of class and is accepted; null beside a text is refused as
  // mixed. The sheet still needs a title and gets "null", while the class cell in the statistics
  // stays empty.
  const Json workbook = read_back(Json::parse(R"J([{"소속": null, "총점": 3}, {"소속": null, "총점": 4}])J"));
  EXPECT_EQ(sheet_titles(workbook), (std::vector<std::string>{"통계분석", "null"}));
  EXPECT_EQ(sheet_values(sheet_named(workbook, "통계분석"))[1], Json::parse(R"J([null, 2, 4, 3, 3.5])J"));
}

TEST(ExcelWorkbook, NumberTextsCountInStatisticsButStayTextsOnClassSheets) {
  // Question 1 reads 5, 5 and 4, so two of three reach the best: 66.7. Question 2 reads 0, 2 and
  // 1, so one of three does: 33.3. The totals read 9, 7.5 and 0, the last because "칠" is no
  // number, which gives a lowest total of 0 and a mean of 16.5 / 3 = 5.5.
  const Json workbook = read_back(Json::parse(R"J([
    {"소속": "1반", "1번 점수": "5", "2번 점수": "4점", "총점": " 9 "},
    {"소속": "1반", "1번 점수": 5, "2번 점수": 2, "총점": "7.5"},
    {"소속": "1반", "1번 점수": 4.0, "2번 점수": true, "총점": "칠"}])J"));
  // 2번: "4점" reads 0, so the best is 2; true reads 1.
  EXPECT_EQ(sheet_values(sheet_named(workbook, "통계분석"))[1], Json::parse(R"J(["1반", 3, 9, 0, 5.5, 66.7, 33.3])J"));
  const Json& cells = sheet_named(workbook, "1반")["rows"];
  // Column 0 is "1번 점수" here, as the class column is not on the sheet. The text " 9 " keeps its
  // spaces even though the statistics read it as 9.
  EXPECT_EQ(cells[1][0]["v"], "5");
  EXPECT_EQ(cells[1][0]["t"], "str");
  EXPECT_EQ(cells[1][2]["v"], " 9 ");
  EXPECT_EQ(cells[2][0]["t"], "int");
  EXPECT_EQ(cells[3][1]["t"], "bool");
}

TEST(ExcelWorkbook, PassRateIsZeroWhereNobodyReachedTheBestScoreOrNobodyScored) {
  const Json workbook = read_back(Json::parse(R"J([
    {"소속": "1반", "1번 점수": 0, "2번 점수": 5, "3번 점수": -1, "총점": 5},
    {"소속": "2반", "1번 점수": 0, "2번 점수": 4, "3번 점수": -2, "총점": 4}])J"));
  const Json values = sheet_values(sheet_named(workbook, "통계분석"));
  // Question 1 has a best of 0 and question 3 a best of -1. Both give 0 percent although a pupil
  // holds that best, because only a best above zero can be passed. For question 2 the best of 5
  // holds for the whole payload, so the 4 of 2반 does not count as a pass.
  EXPECT_EQ(values[1], Json::parse(R"J(["1반", 1, 5, 5, 5, 0, 100, 0])J"));
  EXPECT_EQ(values[2], Json::parse(R"J(["2반", 1, 4, 4, 4, 0, 0, 0])J"));
}

TEST(ExcelWorkbook, NumericClassStaysANumberAndQuestionNameDropsEveryScoreSuffix) {
  const Json workbook = read_back(Json::parse(R"J([{"소속": 3, "서술 점수 합 점수": 1, "총점": 1}])J"));
  EXPECT_EQ(sheet_titles(workbook), (std::vector<std::string>{"통계분석", "3"}));
  const Json& stats = sheet_named(workbook, "통계분석");
  // Both occurrences of " 점수" go, the inner one too: "서술 점수 합 점수" becomes "서술 합" before the rate
  // suffix is added. Dropping only the last would leave "서술 점수 합".
  EXPECT_EQ(stats["rows"][0][5]["v"], "서술 합 만점통과율(%)");
  EXPECT_EQ(stats["rows"][1][0]["v"], 3);
  EXPECT_EQ(stats["rows"][1][0]["t"], "int");
}

TEST(ExcelWorkbook, MeanAndPassRateRoundTheExactBinaryValueHalfToEven) {
  Json payload = Json::array();
  // Class A: seven totals of 1 and one of 2 → mean 1.125 → 1.12.
  for (int i = 0; i < 8; ++i) payload.push_back({{"소속", "A"}, {"총점", i == 7 ? 2 : 1}});
  // Class B, 16 rows: q1 best by 1 → 6.25 → 6.2; q2 best by 3 → 18.75 → 18.8.
  for (int i = 0; i < 16; ++i) payload.push_back({{"소속", "B"}, {"q1 점수", i < 1 ? 10 : 0}, {"q2 점수", i < 3 ? 10 : 0}, {"총점", 0}});
  // Class C, 80 rows: q3 by 23 → 28.749… → 28.7; q4 by 49 → 61.250… → 61.3.
  for (int i = 0; i < 80; ++i) payload.push_back({{"소속", "C"}, {"q3 점수", i < 23 ? 10 : 0}, {"q4 점수", i < 49 ? 10 : 0}, {"총점", 0}});
  // The workbook is a temporary that lasts until the end of this statement. That is long enough
  // because the values are kept in a Json of their own; a reference to the sheet would dangle.
  const Json values = sheet_values(sheet_named(read_back(payload), "통계분석"));
  EXPECT_EQ(values[0], Json::parse(R"J(["학급(반)", "총 응시자수 (명)", "최고 총점 (점)", "최저 총점 (점)", "학급 평균 점수 (점)",
                                       "q1 만점통과율(%)", "q2 만점통과율(%)", "q3 만점통과율(%)", "q4 만점통과율(%)"])J"));
  // Question columns are the union over all classes. Class A has none of the q keys, so its four
  // rates are 0, as are those of B for q3 and q4.
  EXPECT_EQ(values[1], Json::parse(R"J(["A", 8, 2, 1, 1.12, 0, 0, 0, 0])J"));
  EXPECT_EQ(values[2], Json::parse(R"J(["B", 16, 0, 0, 0, 6.2, 18.8, 0, 0])J"));
  EXPECT_EQ(values[3], Json::parse(R"J(["C", 80, 0, 0, 0, 0, 0, 28.7, 61.3])J"));
}

TEST(ExcelWorkbook, ClassesSortTextsByCodePointAndNumbersByValue) {
  struct Case {
    const char* payload;
    std::vector<std::string> titles;
  };
  // As texts "10" comes before "2", and Latin letters before Hangul. As numbers 2 and 2.0 are one
  // class, so five rows give four sheets.
  const std::vector<Case> cases = {
      {R"J([{"소속": "2"}, {"소속": "10"}, {"소속": "가"}, {"소속": "B"}])J", {"10", "2", "B", "가"}},
      {R"J([{"소속": 2}, {"소속": 10}, {"소속": 2.5}, {"소속": -1}, {"소속": 2.0}])J", {"-1", "2", "2.5", "10"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sheet_titles(read_back(Json::parse(c.payload))), c.titles) << c.payload;
}

TEST(ExcelWorkbook, SchoolWithHundredsOfClassesGetsEverySheet) {
  // Past a hundred sheets the workbook is written another way (not streamed row by row).
  Json payload = Json::array();
  // Classes are numbers, so they sort by value and class c sits at sheet index c + 1, behind the
  // statistics. Text classes would put "10" ahead of "2" and break the index checks below.
  for (int c = 0; c < 150; ++c) {
    for (int s = 0; s < 2; ++s) payload.push_back({{"소속", c}, {"이름", "학생" + std::to_string(s)}, {"1번 점수", s}, {"총점", s}});
  }
  const Json workbook = read_back(payload, true);
  ASSERT_EQ(workbook["sheets"].size(), 151u);
  EXPECT_EQ(sheet_titles(workbook)[150], "149");
  const Json& stats = sheet_named(workbook, "통계분석");
  EXPECT_EQ(stats["max_row"], 151);
  // Each class has scores 0 and 1: mean 0.5, and one of two at the best score of 1 gives 50.
  EXPECT_EQ(sheet_values(stats)[150], Json::parse(R"J([149, 2, 1, 0, 0.5, 50])J"));
  expect_styled(stats, true);
  const Json& last = sheet_named(workbook, "149");
  EXPECT_EQ(sheet_values(last), Json::parse(R"J([["이름", "1번 점수", "총점"], ["학생0", 0, 0], ["학생1", 1, 1]])J"));
  EXPECT_EQ(last["widths"], widths({{"A", 12}, {"B", 12}, {"C", 12}}));
  expect_styled(last, false);
}

TEST(ExcelWorkbook, ClassSheetTitleIsTheFirstThirtyCharacters) {
  // The cut counts characters, not bytes: the thirty Hangul syllables that remain take 90 bytes in
  // UTF-8.
  const std::string name = "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마";  // 34
  const Json workbook = read_back(Json::array({{{"소속", name}, {"이름", "x"}}}));
  EXPECT_EQ(sheet_titles(workbook), (std::vector<std::string>{"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나"}));
}

TEST(ExcelWorkbook, TitlesTheFormatForbidsOrThatRepeatAreMadeLegalAndUnique) {
  const std::string thirty(30, 'x');
  // Titles are handed out in class order: the empty name, the two starting with ")", "1/2반", then
  // "통계분석". The statistics sheet has taken its title by then, so the class of that name gets "
  // (2)". The two long names are equal after the cut to 30, so the second is shortened to 27
  // characters to make room for the four of " (2)", 31 in all, the most a sheet title may have.
  const Json workbook = read_back(Json::array({{{"소속", "통계분석"}, {"총점", 1}},
                                               {{"소속", "1/2반"}, {"총점", 2}},
                                               {{"소속", ""}, {"총점", 3}},
                                               {{"소속", ")" + thirty + "1"}, {"총점", 4}},
                                               {{"소속", ")" + thirty + "2"}, {"총점", 5}}}));
  EXPECT_EQ(sheet_titles(workbook), (std::vector<std::string>{"통계분석", "(빈 이름)", ")" + std::string(29, 'x'),
                                                               ")" + std::string(26, 'x') + " (2)", "1_2반", "통계분석 (2)"}));
  // The class cell of the statistics keeps the class as sent.
  EXPECT_EQ(sheet_values(sheet_named(workbook, "통계분석"))[5][0], "통계분석");
}

TEST(ExcelWorkbook, ColumnWidthsFollowTheLongestShownValueWithinTwelveAndSixty) {
  // With 5 added to the longest value, the floor of 12 holds up to 7 characters and the cap of 60
  // is reached at 55.
  const Json workbook = read_back(Json::array({
      {{"소속", "1반"}, {"a", 0}, {"1번 사유", std::string(200, 'r')}, {"b", "12345678"}, {"c", true}, {"d", -1234567890}, {"e", 2.5}, {"f", ""}},
      {{"소속", "1반"}, {"a", 0}, {"1번 사유", "짧음"}, {"b", "가나다"}, {"c", false}, {"d", 0}, {"e", 1e20}, {"f", false}},
  }));
  // a: zeros under a 1-letter header → 12; reasons 200 → 60; "12345678" → 13;
  // true counts 4 → 12; -1234567890 → 11 + 5 = 16; 1e20 shown "1e+20" → 12; "" and false → 12.
  EXPECT_EQ(sheet_named(workbook, "1반")["widths"],
            widths({{"A", 12}, {"B", 60}, {"C", 13}, {"D", 12}, {"E", 16}, {"F", 12}, {"G", 12}}));
}

TEST(ExcelWorkbook, ValuesAreWrittenAsSentAndArraysAndObjectsAsTheirJsonText) {
  const Json workbook = read_back(Json::parse(R"J([
    {"텍스트": "10", "정수": 10, "소수": 2.5, "참": true, "빈값": null, "목록": ["가", 1], "객체": {"k": "v"}, "제어": "a\u0001b\u000bc\nd"}])J"));
  const Json& row = workbook["sheets"][0]["rows"][1];
  // The list and the object are expected as texts, not parsed values: compact JSON without spaces.
  // In the last entry the two control characters are gone and the line break remains.
  const std::vector<std::pair<Json, std::string>> expected = {
      {"10", "str"}, {10, "int"}, {2.5, "float"}, {true, "bool"}, {nullptr, "none"},
      {R"J(["가",1])J", "str"}, {R"J({"k":"v"})J", "str"}, {"abc\nd", "str"}};
  ASSERT_EQ(row.size(), expected.size());
  // The type is checked beside the value because Json compares numbers across kinds: 10 and 10.0
  // are equal, so a number written as the wrong kind would pass on its value alone.
  for (size_t c = 0; c < expected.size(); ++c) {
    EXPECT_EQ(row[c]["v"], expected[c].first) << c;
    EXPECT_EQ(row[c]["t"], expected[c].second) << c;
  }
}

TEST(ExcelWorkbook, ArrayOfEmptyObjectsGivesOneResultSheetWithoutValues) {
  const Json workbook = read_back(Json::parse("[{}, {}, {}]"));
  ASSERT_EQ(sheet_titles(workbook), (std::vector<std::string>{"채점결과"}));
  // No keys means no columns, and the reader shows the blank sheet as a single empty cell.
  EXPECT_EQ(sheet_values(workbook["sheets"][0]), Json::parse("[[null]]"));
}

TEST(ExcelWorkbook, PayloadsThatCannotBeExportedFailWithAMessageAndLeaveNothingBehind) {
  struct Case {
    const char* payload;
    const char* message_part;
  };
  // Emptiness is judged before shape: {} is reported as empty, while an object with a key is
  // reported as not being an array of objects. One wrong element is enough to refuse the payload,
  // as in the array that ends in "b".
  const std::vector<Case> cases = {
      {"[]", "내보낼 데이터가 비어 있습니다."},
      {"null", "내보낼 데이터가 비어 있습니다."},
      {"{}", "내보낼 데이터가 비어 있습니다."},
      {R"J("")J", "내보낼 데이터가 비어 있습니다."},
      {"0", "내보낼 데이터가 비어 있습니다."},
      {"false", "내보낼 데이터가 비어 있습니다."},
      {R"J([{"소속": "1반", "총점": 1}, {"총점": 2}])J", "소속 값의 종류가 섞여"},
      {R"J([{"소속": "1반"}, {"소속": null}])J", "소속 값의 종류가 섞여"},
      {R"J([{"소속": "1반"}, {"소속": 2}])J", "소속 값의 종류가 섞여"},
      {R"J([{"소속": ["1반"]}])J", "목록이나 객체"},
      {R"J([{"소속": {"반": 1}}])J", "목록이나 객체"},
      {R"J({"소속": "1반"})J", "객체의 배열"},
      {R"J("text")J", "객체의 배열"},
      {"3", "객체의 배열"},
      {"true", "객체의 배열"},
      {"[1, 2]", "객체의 배열"},
      {R"J([{"a": 1}, "b"])J", "객체의 배열"},
      {"[[1]]", "객체의 배열"},
  };
  for (const Case& c : cases) {
    // Only ExcelExportError is caught. An exception of another type, including a parse error from
    // a mistyped case, escapes and fails the test.
    try {
      generate_styled_excel(Json::parse(c.payload));
      ADD_FAILURE() << "no failure for " << c.payload;
    } catch (const ExcelExportError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.message_part), std::string::npos) << c.payload << ": " << failure.what();
    }
  }
  EXPECT_EQ(scratch_folders_left(), 0u);
}

TEST(ExcelWorkbook, WriterFailureIsReportedAndTheScratchFolderIsRemoved) {
  // More columns than a sheet can hold: the writer refuses, mid-workbook.
  Json row = Json::object();
  // One column above the format's limit of 16,384. There is no class key, so all of them land on a
  // single result sheet.
  for (int i = 0; i < 16385; ++i) row["c" + std::to_string(i)] = i;
  EXPECT_THROW(generate_styled_excel(Json::array({row})), ExcelExportError);
  EXPECT_EQ(scratch_folders_left(), 0u);
  // An ordinary export after the failed one shows that the failure does not block later work, and
  // that the successful path clears its folder as well.
  generate_styled_excel(Json::parse(R"J([{"a": 1}])J"));
  EXPECT_EQ(scratch_folders_left(), 0u);
}

}  // namespace
}  // namespace quillfen::excel
