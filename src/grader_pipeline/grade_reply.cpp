/*
 * Turns the model's reply text into a GradeResult and holds the lenient value readings the
 * settings share. read_grading_reply cuts out the braced span, parses it, then passes the score
 * through whole_number and the text fields through value_text. A reply without braces comes back
 * as a finished result, while an unreadable span or score throws, which the grading run counts as
 * a failed attempt. No state is kept between calls.
 */
#include "grader_pipeline/grade_reply.h"

#include <cmath>
#include <stdexcept>

#include "common/text.h"
#include "common/json.h"

namespace quillfen {

Json GradeResult::to_json() const {
  return Json{{"score", score}, {"reason", reason}, {"ocr_text", ocr_text}, {"wrong", wrong}, {"ambiguous", ambiguous}};
}

GradeResult grade_result(const Json& score, const std::string& reason, const std::string& ocr_text) {
  return GradeResult{score, reason, ocr_text};
}

std::optional<long long> whole_number(const Json& value) {
  if (is_falsy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      return std::nullopt;
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // The bound lies a little under 2^63 (about 9.223e18), so the cast below cannot overflow; NaN
    // and infinity stop here too.
    if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim_white_space(value.get<std::string>());
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // A lone sign, or a text of nothing but white space, has no digits and is refused instead of
  // being read as 0.
  if (pos == text.size()) return std::nullopt;
  long long number = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, because signed overflow is undefined behaviour: number *
    // 10 + digit must still fit.
    if (number > (LLONG_MAX - (c - '0')) / 10) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return negative ? -number : number;
}

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

GradeResult read_grading_reply(const std::string& reply_text) {
  // First opening to last closing brace, so prose or code fences around the object fall away: in
  // 'ok {"a":1}.' the span runs from index 3 to 9, 7 characters.
  const size_t open = reply_text.find('{');
  const size_t close = reply_text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return grade_result("보류", "AI 판독 서식 불일치 (수동 검토 요망)", first_code_points(reply_text, 40));
  }
  const Json object = read_json(std::string_view(reply_text).substr(open, close - open + 1));  // throws JsonReadError
  if (!object.is_object()) throw std::runtime_error("응답이 JSON 객체가 아닙니다");

  // A missing score means "보류" (held for a person), not zero points.
  const Json raw = object.contains("최종점수") ? object["최종점수"] : Json("보류");
  Json score;
  if (raw.is_string() && trim_white_space(raw.get<std::string>()) == "보류") {
    score = "보류";
  } else if (const auto number = whole_number(raw)) {
    score = *number;
  } else {
    throw std::runtime_error("최종점수를 정수로 읽을 수 없습니다: " + value_text(raw));
  }

  std::string ocr_text = object.contains("ocr_text") ? value_text(object["ocr_text"]) : "판독 불가";
  for (char& c : ocr_text) {
    if (c == '\n') c = ' ';
  }
  GradeResult result = grade_result(score, object.contains("평가분석") ? value_text(object["평가분석"]) : "분석 완료",
                             trim_white_space(ocr_text));
  if (object.contains("오답단어")) result.wrong = object["오답단어"];
  if (object.contains("애매한단어")) result.ambiguous = object["애매한단어"];
  return result;
}

}  // namespace quillfen
