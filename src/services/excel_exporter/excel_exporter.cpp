#include "services/excel_exporter/excel_exporter.h"

#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/scratch_folder.h"
#include "services/excel_exporter/zip_level.h"

namespace quillfen::excel {
namespace {
namespace fs = std::filesystem;

// The writer stores a column width with the padding a spreadsheet program
// adds on screen: width w is kept as ((round(7w) + 5) / 7). Handing it
// W - 5/7 makes the stored width exactly W characters, the format's own unit.
constexpr double stored_width(double characters) { return characters - 5.0 / 7.0; }

// A private folder for the writer's scratch files (it unlinks them as soon as
// they are made) and, where no memory file can be had, the workbook itself.
// Always removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = platform::make_private_folder(std::string(SCRATCH_PREFIX) +
                                          std::to_string(platform::current_process_id()) + "-");
    if (path_.empty()) throw ExcelExportError("작업용 임시 폴더를 만들 수 없습니다.");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where the writer puts the finished file: an anonymous memory file, so the
// workbook never reaches the disk, else a file in the scratch folder.
class OutputFile {
 public:
  explicit OutputFile(const ScratchFolder& scratch) : memory_(platform::MemoryFile::create("quillfen-workbook")) {
    path_ = memory_ ? memory_->path() : platform::path_to_utf8(scratch.path() / "workbook.xlsx");
  }
  const std::string& path() const { return path_; }

  std::string read() const {
    std::string bytes;
    if (!memory_) {
      std::error_code error;
      const fs::path file = platform::path_from_utf8(path_);
      const auto size = std::filesystem::file_size(file, error);
      if (error) throw ExcelExportError("만든 통합 문서를 읽을 수 없습니다.");
      bytes.resize(size);
      std::ifstream in(file, std::ios::binary);
      const bool complete = in.read(bytes.data(), std::streamsize(size)) && size_t(in.gcount()) == size;
      if (!complete) throw ExcelExportError("만든 통합 문서를 읽을 수 없습니다.");
      return bytes;
    }
    if (!memory_->read_all(bytes)) throw ExcelExportError("만든 통합 문서를 읽을 수 없습니다.");
    return bytes;
  }

 private:
  std::unique_ptr<platform::MemoryFile> memory_;
  std::string path_;
};

constexpr size_t STREAMED_SHEETS_LIMIT = 100;

void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw ExcelExportError(std::string(what) + ": " + lxw_strerror(error));
}

// The workbook being written and its cell formats: one per alignment and
// row kind, each combining the shared style constants.
class Workbook {
 public:
  Workbook(const std::string& file, const ScratchFolder& scratch, bool stream_rows) : tmpdir_(platform::path_to_utf8(scratch.path())) {
    lxw_workbook_options options{};
    options.constant_memory = stream_rows ? LXW_TRUE : LXW_FALSE;
    options.tmpdir = tmpdir_.data();
    options.use_zip64 = LXW_FALSE;
    workbook_ = workbook_new_opt(file.c_str(), &options);
    if (!workbook_) throw ExcelExportError("통합 문서를 만들 수 없습니다.");
    for (Alignment align : {Alignment::center, Alignment::left}) {
      auto& formats = formats_[static_cast<int>(align)];
      formats.header = make_format(align, &HEADER_FILL, HEADER_FONT);
      formats.zebra = make_format(align, &ZEBRA_FILL, BODY_FONT);
      formats.plain = make_format(align, nullptr, BODY_FONT);
    }
  }
  ~Workbook() {
    if (workbook_) lxw_workbook_free(workbook_);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  lxw_workbook* get() const { return workbook_; }

  struct RowFormats {
    lxw_format* header = nullptr;
    lxw_format* zebra = nullptr;
    lxw_format* plain = nullptr;
  };
  const RowFormats& formats(Alignment align) const { return formats_[static_cast<int>(align)]; }

  // Writes the file; the workbook is gone afterwards, whatever the outcome.
  void close() {
    lxw_workbook* workbook = workbook_;
    workbook_ = nullptr;
    check(workbook_close(workbook), "통합 문서를 저장할 수 없습니다");
  }

 private:
  lxw_format* make_format(Alignment align, const FillStyle* fill, const FontStyle& font) {
    lxw_format* format = workbook_add_format(workbook_);
    if (align == Alignment::center) format_set_align(format, LXW_ALIGN_CENTER);
    format_set_align(format, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(format);
    format_set_border(format, LXW_BORDER_THIN);
    format_set_border_color(format, THIN_BORDER.color);
    if (fill) {
      format_set_pattern(format, LXW_PATTERN_SOLID);
      format_set_fg_color(format, fill->pattern_color);
      format_set_bg_color(format, fill->pattern_color);
    }
    format_set_font_name(format, font.name);
    format_set_font_size(format, font.size);
    if (font.bold) format_set_bold(format);
    format_set_font_color(format, font.color);
    return format;
  }

  std::string tmpdir_;
  lxw_workbook* workbook_ = nullptr;
  RowFormats formats_[2];
};

void write_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const CellValue& value, lxw_format* format) {
  lxw_error error = LXW_NO_ERROR;
  if (const auto* text = std::get_if<std::string>(&value)) {
    error = worksheet_write_string(sheet, row, col, text->c_str(), format);
  } else if (const auto* number = std::get_if<double>(&value)) {
    error = worksheet_write_number(sheet, row, col, *number, format);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    error = worksheet_write_boolean(sheet, row, col, *flag, format);
  } else {
    error = worksheet_write_blank(sheet, row, col, format);
  }
  check(error, "셀을 쓸 수 없습니다");
}

// Adds a sheet after the existing ones: headers in row 1, then the data rows,
// every cell of that range styled: header fill and font on row 1, body font
// below, and the zebra fill on the even sheet rows 2, 4, 6, …
lxw_worksheet* _write_sheet(Workbook& wb, const std::string& title, const std::vector<std::string>& headers,
                            const std::vector<std::vector<CellValue>>& rows, Alignment align) {
  lxw_worksheet* sheet = workbook_add_worksheet(wb.get(), title.c_str());
  if (!sheet) throw ExcelExportError("시트를 만들 수 없습니다: " + title);
  const Workbook::RowFormats& formats = wb.formats(align);
  if (headers.size() > LXW_COL_MAX) throw ExcelExportError("열이 너무 많습니다 (" + std::to_string(headers.size()) + "개).");
  if (rows.size() + 1 > LXW_ROW_MAX) throw ExcelExportError("행이 너무 많습니다 (" + std::to_string(rows.size()) + "개).");
  for (size_t c = 0; c < headers.size(); ++c) write_cell(sheet, 0, static_cast<lxw_col_t>(c), headers[c], formats.header);
  for (size_t r = 0; r < rows.size(); ++r) {
    lxw_format* format = r % 2 == 0 ? formats.zebra : formats.plain;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      write_cell(sheet, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c), rows[r][c], format);
    }
  }
  return sheet;
}

}  // namespace

namespace {

// `owned`, when given, is `plan` itself, handed over: each sheet's rows are
// released once the writer holds them (in a scratch file or its own copy).
std::string render(const WorkbookPlan& plan, WorkbookPlan* owned) {
  ScratchFolder scratch;
  OutputFile output(scratch);
  // Streaming each row out as it is written is about a tenth faster and
  // needs less memory, but keeps one scratch file open per sheet until the
  // save; a school with very many classes is built in memory instead.
  Workbook wb(output.path(), scratch, plan.sheets.size() <= STREAMED_SHEETS_LIMIT);
  for (size_t s = 0; s < plan.sheets.size(); ++s) {
    const SheetPlan& sheet = plan.sheets[s];
    lxw_worksheet* worksheet = _write_sheet(wb, sheet.title, sheet.headers, sheet.rows, sheet.align);
    if (owned) std::vector<std::vector<CellValue>>().swap(owned->sheets[s].rows);
    for (size_t c = 0; c < sheet.widths.size(); ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      check(worksheet_set_column(worksheet, col, col, stored_width(sheet.widths[c]), nullptr), "열 너비를 정할 수 없습니다");
    }
  }
  {
    // Saving formats the creation date with gmtime(), whose buffer is shared
    // by the whole process: parallel exports must not save at the same time.
    static std::mutex save_mutex;
    std::lock_guard lock(save_mutex);
    const FastZipScope fast;
    wb.close();
  }
  return output.read();
}

}  // namespace

std::string render_workbook(const WorkbookPlan& plan) { return render(plan, nullptr); }

std::string render_workbook(WorkbookPlan&& plan) { return render(plan, &plan); }

std::string generate_styled_excel(const Json& data) { return render_workbook(plan_workbook(data)); }

std::string generate_styled_excel(Json&& data) {
  WorkbookPlan plan = plan_workbook(std::move(data));
  data = Json();
  return render_workbook(std::move(plan));
}

}  // namespace quillfen::excel
