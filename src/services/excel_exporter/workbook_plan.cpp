#include "services/excel_exporter/workbook_plan.h"
#include "common/json.h"
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace quillfen::excel {
namespace {

bool already_clean(std::string_view text);

// ---- UTF-8 ------------------------------------------------------------------

// Decodes one code point at `pos`; broken sequences (including encoded
// surrogates and overlong forms) give U+FFFD and consume one byte.
char32_t decoded_at(std::string_view text, size_t& pos) { return next_code_point(text, pos).value_or(U'\uFFFD'); }

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out += decoded_at(text, pos);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// Of a text already cleaned (well-formed UTF-8): every byte that does not
// continue a sequence starts a code point.
size_t code_point_count(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool xml_allows(char32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
  return cp != 0xFFFE && cp != 0xFFFF;
}

// ---- texts ------------------------------------------------------------------

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t hit; (hit = text.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
    out.append(text.substr(start, hit - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

// The text form of a value that is no text: JSON's own (numbers in their
// shortest round-trip form, arrays and objects compact).
std::string json_text(const Json& value) { return dump_compact(value); }

// ---- cells ------------------------------------------------------------------

CellValue to_cell(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::monostate{};
    case Json::value_t::string:
      return clean_text(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Only a program can hand over NaN or infinity; the file format has no
      // way to hold them.
      if (!std::isfinite(number)) return std::monostate{};
      return number;
    }
    default:
      return clean_text(json_text(value));
  }
}

// to_cell, moving a clean text out of a payload the planner owns.
CellValue take_cell(const Json& value, bool consume) {
  if (consume && value.is_string()) {
    auto& text = const_cast<Json&>(value).get_ref<std::string&>();
    if (already_clean(text)) return std::move(text);
  }
  return to_cell(value);
}

// Length of a cell's value as text, for the column width: empty, "", zero and
// false count 0, true 4, numbers their written digits.
size_t shown_length(const Json& value, const CellValue& cell) {
  if (value.is_number_integer()) {
    // Digits and minus sign, counted without making the text.
    const bool negative = !value.is_number_unsigned() && value.get<int64_t>() < 0;
    uint64_t magnitude = value.is_number_unsigned() ? value.get<uint64_t>()
                         : negative                 ? 0 - static_cast<uint64_t>(value.get<int64_t>())
                                                    : static_cast<uint64_t>(value.get<int64_t>());
    if (magnitude == 0) return 0;
    size_t digits = negative ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10) ++digits;
    return digits;
  }
  if (value.is_number()) return (value.get<double>() == 0 || std::holds_alternative<std::monostate>(cell)) ? 0 : json_text(value).size();
  if (value.is_boolean()) return value.get<bool>() ? 4 : 0;
  if (const auto* text = std::get_if<std::string>(&cell)) return code_point_count(*text);
  return 0;
}

double column_width(size_t longest) {
  return std::clamp(static_cast<double>(longest) + 5, 12.0, 60.0);
}

// The payload as a grid: every row's value for every column of the column
// list, a missing key as null. Built in one pass so that no later step
// searches a row's keys.
class Table {
 public:
  // `rows`: an array; members that are no objects count as rows without keys.
  explicit Table(const Json& rows) : row_count_(rows.size()) {
    std::unordered_map<std::string_view, size_t> index;
    // Rows nearly always list their keys in the same order: try the column
    // that the previous row had at the same position before hashing.
    std::vector<size_t> previous;
    std::vector<std::vector<std::pair<size_t, const Json*>>> per_row(row_count_);
    for (size_t r = 0; r < row_count_; ++r) {
      if (!rows[r].is_object()) continue;
      size_t position = 0;
      for (const auto& [key, value] : rows[r].items()) {
        size_t column;
        if (position < previous.size() && columns_[previous[position]] == key) {
          column = previous[position];
        } else {
          const auto [slot, inserted] = index.emplace(key, columns_.size());
          if (inserted) columns_.push_back(key);
          column = slot->second;
          if (position < previous.size()) {
            previous[position] = column;
          } else {
            previous.push_back(column);
          }
        }
        per_row[r].emplace_back(column, &value);
        ++position;
      }
    }
    cells_.assign(row_count_ * columns_.size(), &null_);
    for (size_t r = 0; r < row_count_; ++r) {
      for (const auto& [column, value] : per_row[r]) cells_[r * columns_.size() + column] = value;
    }
  }
  const std::vector<std::string>& columns() const { return columns_; }
  size_t rows() const { return row_count_; }
  const Json& at(size_t row, size_t column) const { return *cells_[row * columns_.size() + column]; }
  std::optional<size_t> column(std::string_view title) const {
    const auto found = std::find(columns_.begin(), columns_.end(), title);
    if (found == columns_.end()) return std::nullopt;
    return static_cast<size_t>(found - columns_.begin());
  }

 private:
  inline static const Json null_;
  size_t row_count_;
  std::vector<std::string> columns_;
  std::vector<const Json*> cells_;
};

// ---- classes ----------------------------------------------------------------

enum class ClassKind { null, text, number, boolean };

const char* kind_name(ClassKind kind) {
  switch (kind) {
    case ClassKind::null: return "빈 값";
    case ClassKind::text: return "문자";
    case ClassKind::number: return "숫자";
    case ClassKind::boolean: return "참/거짓";
  }
  return "";
}

ClassKind class_kind(const Json& value) {
  if (value.is_null()) return ClassKind::null;
  if (value.is_string()) return ClassKind::text;
  if (value.is_number()) return ClassKind::number;
  if (value.is_boolean()) return ClassKind::boolean;
  throw ExcelExportError("소속 값으로 목록이나 객체는 쓸 수 없습니다: " + json_text(value));
}

// Class values of one kind in ascending order: texts by code point (UTF-8
// byte order is code point order), numbers by value, false before true.
struct ClassLess {
  bool operator()(const Json& a, const Json& b) const {
    if (a.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    if (a.is_number()) return a.get<double>() < b.get<double>();
    if (a.is_boolean()) return !a.get<bool>() && b.get<bool>();
    return false;  // null: one group
  }
};

struct ClassGroups {
  std::vector<const Json*> values;           // the first-seen value of each class, in class order
  std::vector<std::vector<size_t>> members;  // row indices of each class, input order
};

// Groups the rows by their class value; every value takes part in one order,
// so a missing class beside present ones, or texts beside numbers, fail.
ClassGroups group_classes(const Table& table, size_t class_column) {
  const Json* first = nullptr;
  std::map<Json, size_t, ClassLess> index;
  std::vector<const Json*> firsts;
  std::vector<std::vector<size_t>> members;
  for (size_t i = 0; i < table.rows(); ++i) {
    const Json& value = table.at(i, class_column);
    const ClassKind kind = class_kind(value);
    if (!first) {
      first = &value;
    } else if (class_kind(*first) != kind) {
      throw ExcelExportError(std::string("소속 값의 종류가 섞여 있어 학급을 정렬할 수 없습니다 (") +
                             kind_name(class_kind(*first)) + ", " + kind_name(kind) + ").");
    }
    const auto [slot, inserted] = index.emplace(value, firsts.size());
    if (inserted) {
      firsts.push_back(&value);
      members.emplace_back();
    }
    members[slot->second].push_back(i);
  }
  ClassGroups groups;
  for (const auto& [value, slot] : index) {
    groups.values.push_back(firsts[slot]);
    groups.members.push_back(std::move(members[slot]));
  }
  return groups;
}

std::string class_title(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

// ---- sheet names ------------------------------------------------------------

constexpr size_t CLASS_TITLE_LENGTH = 30;
constexpr size_t SHEET_NAME_LIMIT = 31;

// Spreadsheet programs compare sheet names without regard to case; this folds
// the cased scripts a class name may plausibly use (Latin, Greek, Cyrillic).
std::u32string fold_case(std::u32string text) {
  for (char32_t& cp : text) {
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
        (cp >= 0x410 && cp <= 0x42F)) {
      cp += 0x20;
    } else if (cp >= 0x400 && cp <= 0x40F) {
      cp += 0x50;
    } else if (cp >= 0xFF21 && cp <= 0xFF3A) {
      cp += 0x20;
    }
  }
  return text;
}

}  // namespace

// ---- public -------------------------------------------------------------------

std::vector<std::string> _columns(const Json& rows) {
  if (!rows.is_array()) return {};
  return Table(rows).columns();
}

double _num(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? number : 0;
  }
  if (!value.is_string()) return 0;
  std::string_view text = value.get_ref<const std::string&>();
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return 0;
  text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);

  // Check the plain decimal notation by hand: from_chars alone would also take
  // "inf", "nan" and hexadecimal forms.
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t pos = 0;
  const auto digits = [&] {
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - start;
  };
  size_t mantissa_digits = digits();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (digits() == 0) return 0;
  }
  if (pos != text.size()) return 0;

  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return 0;
  return negative ? -number : number;
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0 || decimals > 3) return value;
  if (value == 0) return 0.0;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  // |value| = mantissa · 2^-shift exactly, with the mantissa below 2^53.
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  if (exponent >= 53) return value;  // a whole number already
  const auto shift = static_cast<unsigned>(53 - exponent);

  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t scaled = mantissa * scale;  // below 2^53 · 1000 < 2^63
  uint64_t quotient = 0;
  uint64_t remainder = scaled;
  bool above_half = false;
  bool exact_half = false;
  if (shift < 64) {
    quotient = scaled >> shift;
    remainder = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    above_half = remainder > half;
    exact_half = remainder == half;
  } else {
    // scaled < 2^63 ≤ half: at most an exact half of 1, which goes to 0.
    above_half = false;
  }
  if (above_half || (exact_half && (quotient & 1))) ++quotient;
  if (quotient == 0) return 0.0;

  // q/10^d as decimal text, read back: the double nearest to that decimal.
  std::string digits = std::to_string(quotient);
  if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, ".");
  double result = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), result);
  return value < 0 ? -result : result;
}

namespace {

constexpr size_t CELL_UTF16_LIMIT = 32767;

// Whether a text is well-formed UTF-8 with nothing XML refuses and fits one
// cell: true for nearly every text, which is then taken as it is.
bool already_clean(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t units = 0;
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead >= 0x20 && lead < 0x80) {
      ++i, ++units;
      continue;
    }
    if (lead < 0x20) {
      if (lead != '\t' && lead != '\n' && lead != '\r') return false;
      ++i, ++units;
      continue;
    }
    // The common case, Hangul included: U+1000 to U+D7FF, no surrogates, no noncharacters.
    if (lead >= 0xE1 && lead <= 0xED && i + 2 < size && (bytes[i + 1] & 0xC0) == 0x80 && (bytes[i + 2] & 0xC0) == 0x80 &&
        (lead != 0xED || bytes[i + 1] < 0xA0)) {
      i += 3, ++units;
      continue;
    }
    size_t end = i;
    const char32_t cp = decoded_at(text, end);
    if (cp == U'\uFFFD' && end - i == 1) return false;  // broken UTF-8
    if (!xml_allows(cp)) return false;
    units += cp >= 0x10000 ? 2 : 1;
    i = end;
  }
  return units <= CELL_UTF16_LIMIT;
}

}  // namespace

std::string clean_text(std::string_view text) {
  if (already_clean(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t units = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = decoded_at(text, pos);
    if (!xml_allows(cp)) continue;
    units += cp >= 0x10000 ? 2 : 1;
    if (units > CELL_UTF16_LIMIT) break;
    if (cp == U'\uFFFD' && pos - start == 1) {
      append_utf8(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::vector<std::string> sheet_titles(const std::vector<std::string>& wanted) {
  std::vector<std::string> titles;
  std::unordered_set<std::u32string> taken = {fold_case(U"History")};
  for (const std::string& raw : wanted) {
    std::u32string title = decode(clean_text(raw));
    if (title.size() > CLASS_TITLE_LENGTH) title.resize(CLASS_TITLE_LENGTH);
    for (char32_t& cp : title) {
      if (std::u32string_view(U"[]:*?/\\").find(cp) != std::u32string_view::npos) cp = '_';
    }
    if (!title.empty() && title.front() == '\'') title.front() = '_';
    if (!title.empty() && title.back() == '\'') title.back() = '_';
    if (title.empty()) title = U"(빈 이름)";

    std::u32string candidate = title;
    for (int n = 2; taken.count(fold_case(candidate)); ++n) {
      const std::u32string suffix = decode(" (" + std::to_string(n) + ")");
      candidate = title.substr(0, SHEET_NAME_LIMIT - suffix.size()) + suffix;
    }
    taken.insert(fold_case(candidate));
    titles.push_back(encode(candidate));
  }
  return titles;
}

namespace {

WorkbookPlan plan(const Json& data, bool consume) {
  // Empty as the endpoint judges it: null, false, 0, "", [] and {} alike.
  if (is_falsy(data)) throw ExcelExportError(std::string(EMPTY_PAYLOAD_MESSAGE));
  if (!data.is_array() || !std::all_of(data.begin(), data.end(), [](const Json& row) { return row.is_object(); })) {
    throw ExcelExportError("내보낼 데이터는 학생별 객체의 배열이어야 합니다.");
  }
  const Table table(data);
  const std::vector<std::string>& columns = table.columns();
  const std::optional<size_t> class_column = table.column(CLASS_COLUMN);
  const std::optional<size_t> total_column = table.column(TOTAL_COLUMN);

  WorkbookPlan plan;
  std::vector<std::string> wanted_titles;

  if (!class_column) {
    SheetPlan sheet{std::string(RESULT_SHEET_TITLE), {}, {}, Alignment::left, {}};
    for (const std::string& column : columns) sheet.headers.push_back(clean_text(column));
    sheet.rows.reserve(table.rows());
    for (size_t r = 0; r < table.rows(); ++r) {
      auto& cells = sheet.rows.emplace_back();
      cells.reserve(columns.size());
      for (size_t c = 0; c < columns.size(); ++c) cells.push_back(take_cell(table.at(r, c), consume));
    }
    plan.sheets.push_back(std::move(sheet));
    wanted_titles.emplace_back(RESULT_SHEET_TITLE);
  } else {
    const ClassGroups groups = group_classes(table, *class_column);

    if (total_column) {
      std::vector<size_t> score_cols;
      for (size_t c = 0; c < columns.size(); ++c) {
        if (ends_with(columns[c], SCORE_SUFFIX)) score_cols.push_back(c);
      }
      // The best score reached anywhere in the payload, a missing score read as 0.
      std::vector<double> max_scores;
      for (size_t c : score_cols) {
        double best = _num(table.at(0, c));
        for (size_t r = 0; r < table.rows(); ++r) best = std::max(best, _num(table.at(r, c)));
        max_scores.push_back(best);
      }

      SheetPlan sheet{std::string(STATS_SHEET_TITLE),
                      {"학급(반)", "총 응시자수 (명)", "최고 총점 (점)", "최저 총점 (점)", "학급 평균 점수 (점)"},
                      {},
                      Alignment::center,
                      {}};
      for (size_t c : score_cols) {
        sheet.headers.push_back(clean_text(replace_all(columns[c], SCORE_SUFFIX, "") + std::string(PASS_RATE_SUFFIX)));
      }
      for (size_t g = 0; g < groups.values.size(); ++g) {
        const std::vector<size_t>& members = groups.members[g];
        const double count = static_cast<double>(members.size());
        double highest = -INFINITY;
        double lowest = INFINITY;
        double sum = 0;
        for (size_t r : members) {
          const double total = _num(table.at(r, *total_column));
          highest = std::max(highest, total);
          lowest = std::min(lowest, total);
          sum += total;
        }
        // Summed plainly in input order, then divided: the front end does the same.
        double mean = sum / count;
        if (!std::isfinite(mean)) {
          // The plain sum overflowed; a wider sum keeps the mean in range.
          long double wide = 0;
          for (size_t r : members) wide += _num(table.at(r, *total_column));
          mean = static_cast<double>(wide / members.size());
        }
        auto& cells = sheet.rows.emplace_back();
        cells.push_back(to_cell(*groups.values[g]));
        cells.push_back(count);
        cells.push_back(highest);
        cells.push_back(lowest);
        cells.push_back(round_half_even(mean, 2));
        for (size_t q = 0; q < score_cols.size(); ++q) {
          double rate = 0;
          if (max_scores[q] > 0) {
            size_t passed = 0;
            for (size_t r : members) passed += _num(table.at(r, score_cols[q])) == max_scores[q];
            // count / n first, then × 100, in doubles: the rounding sees exactly this value.
            rate = static_cast<double>(passed) / count * 100;
          }
          cells.push_back(round_half_even(rate, 1));
        }
      }
      sheet.widths.assign(sheet.headers.size(), STATS_COLUMN_WIDTH);
      plan.sheets.push_back(std::move(sheet));
      wanted_titles.emplace_back(STATS_SHEET_TITLE);
    }

    std::vector<size_t> detail_cols;
    std::vector<std::string> headers;
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string& column = columns[c];
      if (c == *class_column || ends_with(column, OCR_SUFFIX)) continue;
      detail_cols.push_back(c);
      headers.push_back(clean_text(ends_with(column, REASON_SUFFIX) ? replace_all(column, REASON_SUFFIX, REASON_HEADER) : column));
    }
    std::vector<size_t> header_lengths;
    for (const std::string& header : headers) header_lengths.push_back(code_point_count(header));

    for (size_t g = 0; g < groups.values.size(); ++g) {
      SheetPlan sheet{{}, headers, {}, Alignment::left, {}};
      std::vector<size_t> longest = header_lengths;
      sheet.rows.reserve(groups.members[g].size());
      for (size_t r : groups.members[g]) {
        auto& cells = sheet.rows.emplace_back();
        cells.reserve(detail_cols.size());
        for (size_t d = 0; d < detail_cols.size(); ++d) {
          const Json& value = table.at(r, detail_cols[d]);
          cells.push_back(take_cell(value, consume));
          longest[d] = std::max(longest[d], shown_length(value, cells.back()));
        }
      }
      for (size_t length : longest) sheet.widths.push_back(column_width(length));
      plan.sheets.push_back(std::move(sheet));
      wanted_titles.push_back(class_title(*groups.values[g]));
    }
  }

  const std::vector<std::string> titles = sheet_titles(wanted_titles);
  for (size_t s = 0; s < plan.sheets.size(); ++s) plan.sheets[s].title = titles[s];
  return plan;
}

}  // namespace

MemberFilter transcripts_left_out() {
  return [class_seen = false](size_t depth, const std::string& key) mutable {
    if (depth != 2) return true;
    if (key == CLASS_COLUMN) class_seen = true;
    return !(class_seen && ends_with(key, OCR_SUFFIX));
  };
}

WorkbookPlan plan_workbook(const Json& data) { return plan(data, false); }

// Only the class sheets' and the result sheet's cells are taken, each once;
// the statistics and the class values read the payload before or beside them.
WorkbookPlan plan_workbook(Json&& data) { return plan(data, true); }

}  // namespace quillfen::excel
