#pragma once
// The grading prompt sent with every answer image, and the fixed system
// instruction. Pure: reads its argument, returns text.
#include <string>

#include "common/json.h"

namespace quillfen {

extern const char* const GRADING_SYSTEM_INSTRUCTION;

// A rubric read once where it arrives: the three texts the prompt inserts.
// A value that is neither empty nor an object is kept as a fault, raised by
// the prompt, so that a grading run meets it where it always did.
struct Rubric {
  std::string max_score = "0";
  std::string model = "없음";
  std::string rules;  // as `teacher_rules_text` gives it
  std::string fault;

  Rubric();
  // An object ("max_score", "model", "rules"; others ignored); the empty
  // values (null, false, 0, "", [], {}) give the empty rubric.
  static Rubric from_json(const Json& rubric);
};

// Throws std::invalid_argument for a rubric holding a fault.
std::string build_grading_prompt(const Rubric& rubric);
// `rubric` must be an object; throws std::invalid_argument for any other kind of value.
std::string build_grading_prompt(const Json& rubric);

// The teacher's rules as they appear in the prompt: a list numbered from 1,
// a text trimmed, or the default text when nothing usable remains.
std::string teacher_rules_text(const Json& rules);

// A rubric value as inserted into the prompt: texts unchanged, whole numbers
// as digits, fractions in their shortest round-trip form ("10.0", "2.5").
std::string prompt_value_text(const Json& value);

}  // namespace quillfen
