/*
 * Writes the given bytes to a temporary file, runs a Python script on it and parses what the
 * script prints as JSON. The helpers then pick titles and cell values out of that JSON, and the
 * style builders give strings to compare with a cell's style fields. A script that cannot be
 * started or exits with a non-zero status ends in an exception.
 */
#include "excel_exporter/workbook_reader.h"

#include <cstdio>
#include <stdexcept>

#include "support/test_support.h"

namespace quillfen::testing {

Json read_workbook(const std::string& xlsx_bytes, bool with_styles) {
  TempDir dir;
  const auto file = dir / "workbook.xlsx";
  write_file(file, xlsx_bytes);
  // Standard error joins the pipe, so the text of a failing script ends up in the exception below.
  const std::string command = std::string(SYSTEM_PYTHON) + " '" + (source_dir() / "tests/excel_exporter/read_workbook.py").string() +
                              "' '" + file.string() + "'" + (with_styles ? "" : " --no-styles") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[1 << 16];
  // Reads to the end of the output before pclose, so the script cannot stay blocked on a full
  // pipe.
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("openpyxl could not read the workbook:\n" + output);
  return Json::parse(output);
}

std::vector<std::string> sheet_titles(const Json& workbook) {
  std::vector<std::string> titles;
  for (const Json& sheet : workbook["sheets"]) titles.push_back(sheet["title"].get<std::string>());
  return titles;
}

Json sheet_values(const Json& sheet) {
  Json rows = Json::array();
  for (const Json& row : sheet["rows"]) {
    Json values = Json::array();
    for (const Json& cell : row) values.push_back(cell["v"]);
    rows.push_back(std::move(values));
  }
  return rows;
}

namespace {
const std::string BORDER = "thin:FFE2E8F0,thin:FFE2E8F0,thin:FFE2E8F0,thin:FFE2E8F0,diagonal:none";
std::string align(bool centred) { return centred ? "center|center|wrap" : "None|center|wrap"; }
}  // namespace

ExpectedStyle header_style(bool centred) {
  return {"solid:FF1E293B:FF1E293B", "Malgun Gothic|11|bold|FFFFFFFF", BORDER, align(centred)};
}

ExpectedStyle body_style(bool centred, bool zebra) {
  return {zebra ? "solid:FFF8FAFC:FFF8FAFC" : "none", "Malgun Gothic|10|regular|FF1E293B", BORDER, align(centred)};
}

}  // namespace quillfen::testing
