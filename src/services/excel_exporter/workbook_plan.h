#pragma once
// The pure half of the workbook export: from the posted result rows to a plan
// of sheets (titles, headers, cell values, alignment, widths). No file format
// and no I/O here; the writer in excel_exporter.cpp renders a plan.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace quillfen::excel {

// Every failure of an export: the message is shown to the teacher as is.
struct ExcelExportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view EMPTY_PAYLOAD_MESSAGE = "내보낼 데이터가 비어 있습니다.";

inline constexpr std::string_view CLASS_COLUMN = "소속";
inline constexpr std::string_view TOTAL_COLUMN = "총점";
inline constexpr std::string_view SCORE_SUFFIX = " 점수";
inline constexpr std::string_view REASON_SUFFIX = " 사유";
inline constexpr std::string_view REASON_HEADER = " 채점 근거";
inline constexpr std::string_view OCR_SUFFIX = " 판독내용";
inline constexpr std::string_view PASS_RATE_SUFFIX = " 만점통과율(%)";
inline constexpr std::string_view STATS_SHEET_TITLE = "통계분석";
inline constexpr std::string_view RESULT_SHEET_TITLE = "채점결과";
inline constexpr double STATS_COLUMN_WIDTH = 20;

// One cell as it is written: empty, a text, a number or true/false.
using CellValue = std::variant<std::monostate, std::string, double, bool>;

enum class Alignment { center, left };

struct SheetPlan {
  std::string title;  // already legal and unique within the workbook
  std::vector<std::string> headers;
  std::vector<std::vector<CellValue>> rows;  // each as long as `headers`
  Alignment align = Alignment::left;
  std::vector<double> widths;  // empty: leave the widths alone; else one per column
};

struct WorkbookPlan {
  std::vector<SheetPlan> sheets;
};

// The union of the rows' keys in first-seen order.
std::vector<std::string> _columns(const Json& rows);

// The number a value stands for: numbers as they are, true 1, false 0, a text
// in plain decimal notation (sign, digits with an optional point, exponent,
// surrounding blanks) its value; everything else, and texts out of the range
// of a double, 0.
double _num(const Json& value);

// `value` rounded to `decimals` (0 to 3) decimal places, exactly: the double
// is taken as its exact binary fraction m·2^e, m·2^e·10^d is rounded to the
// nearest whole number q with an exact half going to the even q, and the
// result is the double nearest to q/10^d. So 1.125 → 1.12, 6.25 → 6.2 and
// 28.749999999999996 (23/80*100) → 28.7. A zero result is +0.
double round_half_even(double value, int decimals);

// Text fit for a cell: characters XML cannot carry (C0 controls other than
// tab, line feed and carriage return, U+FFFE, U+FFFF) are dropped, broken
// UTF-8 becomes U+FFFD, and the text is cut to the 32,767 UTF-16 units that a
// spreadsheet cell holds.
std::string clean_text(std::string_view text);

// Sheet titles for `wanted` in order: cut to 30 characters, characters sheet
// names may not hold ([]:*?/\) become "_", an apostrophe at either end
// becomes "_", an empty title becomes "(빈 이름)", and a title that repeats
// an earlier one (case-insensitively, as spreadsheet programs compare, and
// counting "History", which they reserve) gets " (2)", " (3)", … within the
// 31-character limit.
std::vector<std::string> sheet_titles(const std::vector<std::string>& wanted);

// A reader's filter for a payload (see read_json): once any row holds the
// class column, every " 판독내용" member after it is left out, since class
// sheets never show one and the result sheet, which does, is then never made.
MemberFilter transcripts_left_out();

// The whole workbook for a payload (a non-empty array of objects). Throws
// ExcelExportError for an empty payload, a payload that is no array of
// objects, and class values that cannot be grouped or ordered.
WorkbookPlan plan_workbook(const Json& data);
// The same plan, taking the texts out of `data` instead of copying them (each
// cell is written once), so a large export never holds its texts twice.
// `data` is left without them and is only fit to be destroyed.
WorkbookPlan plan_workbook(Json&& data);

}  // namespace quillfen::excel
