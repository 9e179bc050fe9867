#pragma once
// The result workbook: posted result rows in, the bytes of a styled .xlsx out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "services/excel_exporter/workbook_plan.h"

struct lxw_workbook;
struct lxw_worksheet;

namespace quillfen::excel {

// Colours as 0xRRGGBB.
struct FillStyle {
  uint32_t pattern_color;  // a solid fill in this colour (both pattern colours)
};
struct FontStyle {
  const char* name;
  double size;
  bool bold;
  uint32_t color;
};
struct BorderStyle {
  uint32_t color;  // thin on all four edges, no diagonal
};

inline constexpr FillStyle HEADER_FILL{0x1E293B};
inline constexpr FontStyle HEADER_FONT{"Malgun Gothic", 11, true, 0xFFFFFF};
inline constexpr FontStyle BODY_FONT{"Malgun Gothic", 10, false, 0x1E293B};
inline constexpr FillStyle ZEBRA_FILL{0xF8FAFC};
inline constexpr BorderStyle THIN_BORDER{0xE2E8F0};

// The writer's private scratch folders are named this, the process id and a
// random part; each is removed when its export ends.
inline constexpr std::string_view SCRATCH_PREFIX = "quillfen-xlsx-";

// The whole workbook for the payload (a non-empty array of result rows), as
// the bytes of an .xlsx file. Throws ExcelExportError; "내보낼 데이터가 비어
// 있습니다." for an empty payload.
std::string generate_styled_excel(const Json& data);
// The same, releasing the payload once it is planned: a large export holds
// the payload, then the plan, never both with the writer's work.
std::string generate_styled_excel(Json&& data);

// Renders a finished plan. Throws ExcelExportError when the writer refuses.
std::string render_workbook(const WorkbookPlan& plan);
// The same, releasing each sheet's rows once the writer has them.
std::string render_workbook(WorkbookPlan&& plan);

}  // namespace quillfen::excel
