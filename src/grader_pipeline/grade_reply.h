#pragma once
// Pure pieces of the grading run: the GradeResult type, the whole-number
// reading shared with the settings, and the reading of a model reply.
#include <optional>
#include <string>

#include "common/json.h"

namespace quillfen {

// What every grading request yields, success or failure. It becomes JSON
// only where it is answered.
struct GradeResult {
  Json score;  // a whole number, "보류" or "오류"
  std::string reason;
  std::string ocr_text;
  Json wrong = Json::array();      // as the model gave them, unchecked
  Json ambiguous = Json::array();

  // {"score", "reason", "ocr_text", "wrong", "ambiguous"}, in this order.
  Json to_json() const;
  bool operator==(const GradeResult&) const = default;
};

// A fixed result: empty word lists.
GradeResult grade_result(const Json& score, const std::string& reason, const std::string& ocr_text);

// The whole-number value of a JSON value: the empty values (null, false, 0,
// "", [], {}) give 0, true gives 1, a fraction is cut toward zero, a text
// holding an optionally signed decimal whole number (white space around it
// allowed) gives that number. Nothing for anything else.
std::optional<long long> whole_number(const Json& value);

// A value as text: a text unchanged, anything else in its JSON form.
std::string value_text(const Json& value);

// Reads one reply text of the model into a GradeResult. A reply without a
// brace-enclosed span gives the format-mismatch result (which ends the run);
// a span that is no JSON object or a score that is no whole number throws
// std::runtime_error (a failed attempt).
GradeResult read_grading_reply(const std::string& reply_text);

}  // namespace quillfen
