#pragma once
// What an exam operation gives back: its value, or why it was refused. Every
// refusal carries a Korean sentence fit to show the teacher as it is.
#include <optional>
#include <string>
#include <utility>

namespace quillfen {

enum class ExamFailureKind {
  NotFound,  // no exam of that id
  Invalid,   // the request itself is malformed
  Refused,   // an exam file that fails a check
  Conflict,  // an imported exam whose id is already in the library
  Storage,   // the disk would not take or give the data
};

struct ExamFailure {
  ExamFailureKind kind;
  std::string message;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  Outcome(ExamFailure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const ExamFailure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<ExamFailure> failure_;
};

inline ExamFailure refused(std::string message) { return {ExamFailureKind::Refused, std::move(message)}; }

}  // namespace quillfen
