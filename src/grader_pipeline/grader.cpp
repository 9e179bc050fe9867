#include "grader_pipeline/grader.h"

namespace quillfen {

std::unique_ptr<QuillfenGrader> build_grader(const Json&, const std::string&) {
  return std::make_unique<QuillfenGrader>();
}

}  // namespace quillfen
