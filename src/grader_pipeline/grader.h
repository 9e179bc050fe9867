#pragma once
// The grader: key pool, rate limiter and grading run.
#include <memory>
#include <string>

#include "common/json.h"

namespace quillfen {

class QuillfenGrader {
 public:
  QuillfenGrader() = default;
};

// Built at start-up from the stored settings record ("api_keys",
// "current_model", "rpm_per_key"), talking to the model service at `api_base_url`.
std::unique_ptr<QuillfenGrader> build_grader(const Json& config, const std::string& api_base_url);

}  // namespace quillfen
