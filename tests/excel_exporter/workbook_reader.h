#pragma once
// Reads a workbook back with openpyxl (a reader none of us wrote) through
// read_workbook.py, and gives its sheets, cells and styles as JSON.
#include <string>
#include <vector>

#include "common/json.h"

namespace quillfen::testing {

// The system's Python, the one that has python3-openpyxl.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// {"sheets": [{"title", "max_row", "max_column", "rows": [[cell…]…], "widths": {letter: width}}]}
// with each cell {"v", "t", "fill", "font", "border", "align"}; see the script.
Json read_workbook(const std::string& xlsx_bytes, bool with_styles = true);

// Sheet titles in workbook order.
std::vector<std::string> sheet_titles(const Json& workbook);

// The values of a sheet's rows, each cell's "v" (null for empty cells).
Json sheet_values(const Json& sheet);

// The style strings the exporter must give each kind of cell.
struct ExpectedStyle {
  std::string fill, font, border, align;
};
ExpectedStyle header_style(bool centred);
ExpectedStyle body_style(bool centred, bool zebra);

}  // namespace quillfen::testing
