/*
 * Turns a teacher's rubric into the Korean text that tells the model how to grade and which JSON
 * to answer with. Rubric::from_json reduces the JSON to plain strings, with defaults for what is
 * absent, and stores a wrong kind of value as a fault instead of throwing. build_grading_prompt
 * raises that fault or writes the strings into a fixed template. No state is kept between calls,
 * so the same rubric gives the same text.
 */
#include "prompts/rubric_prompt.h"

#include <stdexcept>
#include <string_view>

#include "common/text.h"

namespace quillfen {

const char* const GRADING_SYSTEM_INSTRUCTION =
    "당신은 한국 중·고등학교 서술형 시험 전문 수석 채점관입니다. 교사가 명시한 '채점 기준 및 인정답안'은 모든 평가에서 "
    "최우선으로 적용되는 절대 법령입니다. 모범 답안이나 일반 상식보다 교사의 기준과 인정답안을 100% 엄격하게 준수하여 "
    "채점하십시오.";

namespace {

constexpr std::string_view DEFAULT_RULES = "별도 특별 지침 없음 (모범 답안 및 배점 기준으로 평가)";

// 70 × U+2550.
std::string separator() {
  // U+2550 takes three bytes in UTF-8, so it is appended as a string; the bar is 210 bytes long.
  std::string line;
  for (int i = 0; i < 70; ++i) line += "\u2550";
  return line;
}

// Shared by from_json, which stores the message, and the Json overload of build_grading_prompt,
// which throws it, so both routes report the same words.
std::string not_an_object(const Json& rubric) {
  return "채점 기준은 JSON 객체여야 합니다 (받은 값: " + std::string(rubric.type_name()) + ")";
}

}  // namespace

std::string prompt_value_text(const Json& value) {
  // dump would put quotes round a string and escape its line breaks, so texts bypass it.
  if (value.is_string()) return value.get<std::string>();
  // The JSON writer already gives digits for whole numbers and the shortest
  // round-trip form with a decimal point for the others.
  return value.dump();
}

std::string teacher_rules_text(const Json& rules) {
  if (rules.is_array()) {
    std::string text;
    int number = 0;
    for (const Json& item : rules) {
      // A skipped item uses up no number: ["A", 3, " ", "B"] gives "1. A" and "2. B".
      if (!item.is_string()) continue;
      const std::string rule = trim_white_space(item.get<std::string>());
      if (rule.empty()) continue;
      if (number > 0) text += '\n';
      text += std::to_string(++number) + ". " + rule;
    }
    return number > 0 ? text : std::string(DEFAULT_RULES);
  }
  if (rules.is_string()) {
    const std::string rule = trim_white_space(rules.get<std::string>());
    if (!rule.empty()) return rule;
  }
  return std::string(DEFAULT_RULES);
}

Rubric::Rubric() : rules(DEFAULT_RULES) {}

Rubric Rubric::from_json(const Json& rubric) {
  Rubric read;
  // Tested before the type, so an empty list or empty text ends as the default rubric and not as a
  // fault.
  if (is_falsy(rubric)) return read;
  if (!rubric.is_object()) {
    read.fault = not_an_object(rubric);
    return read;
  }
  if (rubric.contains("max_score")) read.max_score = prompt_value_text(rubric["max_score"]);
  if (rubric.contains("model")) read.model = prompt_value_text(rubric["model"]);
  // A missing member is passed on as an empty list, which teacher_rules_text turns into the
  // default text.
  read.rules = teacher_rules_text(rubric.contains("rules") ? rubric["rules"] : Json::array());
  return read;
}

std::string build_grading_prompt(const Json& rubric) {
  // Unlike the grading route, the prompt itself has no "empty means {}" rule.
  if (!rubric.is_object()) throw std::invalid_argument(not_an_object(rubric));
  // The value is an object by now, so from_json cannot set a fault; {} yields the defaults.
  return build_grading_prompt(Rubric::from_json(rubric));
}

std::string build_grading_prompt(const Rubric& rubric) {
  if (!rubric.fault.empty()) throw std::invalid_argument(rubric.fault);
  const std::string& max_score = rubric.max_score;
  const std::string& model = rubric.model;
  const std::string& rules = rubric.rules;
  const std::string bar = separator();

  std::string prompt;
  auto line = [&prompt](std::string_view text) {
    prompt += text;
    prompt += '\n';
  };
  line("당신은 한국의 중·고등학교 서술형 정기고사 답안을 공정하고 엄격하게 채점하는 전문 수석 채점관입니다.");
  line("제공된 학생 답안 이미지를 초정밀 판독하고, 아래의 [최상위 평가 규정]에 따라 점수를 산출하여 반드시 순수 JSON으로만 출력하십시오.");
  line("");
  line(bar);
  line("\u2B50 [최상위 절대 평가 규정: 교사의 채점 기준 및 인정 답안 절대 준수] \u2B50");
  line(bar);
  line("1. [교사의 채점 기준 및 인정 답안]은 모든 채점 판단(정답/오답, 부분점수, 유사표현 인정, 감점 요인 등)에서 최우선으로 지배하는 '절대 법령(Absolute Law)'입니다.");
  line("2. AI의 자체적인 사전 상식이나 일반적 문맥보다 교사가 제시한 기준을 100% 최우선 적용하십시오.");
  line("3. 교사가 인정하기로 명시한 단어/표현/문맥은 모범 답안과 서술 형태가 달라도 반드시 정답(또는 명시된 점수)으로 처리하십시오.");
  line("4. 교사가 감점 또는 0점 처리하기로 명시한 조건(특정 키워드 누락, 오개념, 조건 미충족, 단위 누락 등)이 발견되면 예외 없이 엄격하게 감점 또는 0점 처리하십시오.");
  line("5. 부분점수 허용 여부 및 방식(예: '부분점수 없음', '각 조건당 N점' 등)이 명시되어 있다면 해당 점수 체계를 완벽히 준수하여 점수를 산출하십시오.");
  line("");
  line(bar);
  line("\U0001F6A8 [시스템 공통 필수 지침]");
  line(bar);
  line("1. [백지 최우선 판별]: ");
  line("   - 이미지에 학생이 직접 연필/펜으로 작성한 '손글씨'가 전혀 없는 빈칸(백지)인 경우, 절대 임의로 답안을 상상하여 생성하지 마십시오.");
  // These key names recur in the output format at the end of the prompt; change them in both
  // places.
  line("   - 백지일 경우 무조건 \"ocr_text\": \"백지\", \"최종점수\": 0, \"평가분석\": \"백지 답안\" 으로 확정 출력하십시오.");
  line("2. [취소선 및 수정 흔적 배제]:");
  line("   - 학생이 두 줄 취소선이나 덧칠로 지운 내용은 답안 해석에서 완벽히 배제하십시오. 지워진 글씨는 ocr_text에 포함하지 않습니다.");
  line("   - 취소선 여부가 불분명하여 육안 확인이 필요한 경우에만 '애매한단어' 배열에 기록하십시오.");
  line("3. [단위 및 오개념 정밀 검증]:");
  line("   - 정량적 수치 문제에서 단위 누락/오기, 과학/인문학적 핵심 오개념은 감점 요소로 정밀 반영하십시오.");
  line("");
  line(bar);
  line("\U0001F4CB [문항 채점 기준 정보]");
  line(bar);
  line("\u25A0 문항 배점 (만점): " + max_score + "점");
  line("\u25A0 모범 답안: ");
  line(model);
  line("");
  line("\u25A0 \u2B50 [핵심 지침] 교사의 채점 기준 및 인정 답안:");
  // May span several lines: teacher_rules_text joins a list with line breaks and adds none after
  // the last rule.
  line(rules);
  line("");
  line(bar);
  line("[필수 출력 JSON 형식]");
  line(bar);
  line("반드시 마크다운 백틱 없이 순수한 JSON 포맷으로만 응답하십시오 (평가분석은 30자 내외로 교사의 기준에 근거하여 작성):");
  line("{");
  line("  \"ocr_text\": \"학생 손글씨 추출 내용\",");
  line("  \"평가분석\": \"채점 사유 요약\",");
  line("  \"오답단어\": [],");
  line("  \"애매한단어\": [],");
  line("  \"최종점수\": 10");
  line("}");
  return prompt;
}

}  // namespace quillfen
