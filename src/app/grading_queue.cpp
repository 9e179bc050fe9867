/*
 * Grades each submitted answer on a detached thread of its own and keeps the outcomes as numbered
 * events per run until a reader collects them. submit() checks the limits and starts the threads,
 * grade() runs the pipeline while should_stop() is asked whether to go on, and finish() appends
 * the outcome and wakes events_after(). All run state sits in runs_ under mutex_. The one
 * condition variable, changed_, signals new events, cancelling, closing and ending threads alike,
 * so each waiter tests its own condition. Threads keep a run's name, not a pointer, because the
 * run may be erased while they work.
 */
#include "app/grading_queue.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "grader_pipeline/grader.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {

bool valid_run_name(const std::string& run) {
  if (run.size() < 8 || run.size() > 64) return false;
  // Explicit ASCII ranges: the locale has no say, and the bytes of a non-ASCII letter fail.
  return std::all_of(run.begin(), run.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

GradingQueue::GradingQueue(QuillfenGrader& grader, UploadFolder& upload_folder, QueueLimits limits)
    : grader_(grader), upload_folder_(upload_folder), limits_(limits) {}

// The threads use this object, so destruction blocks until the last one has left, however long its
// pipeline call takes to notice the cancel.
GradingQueue::~GradingQueue() {
  shutdown();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return threads_ == 0; });
}

void GradingQueue::shutdown() {
  stopping_ = true;
  std::lock_guard lock(mutex_);
  for (auto& [name, run] : runs_) run.cancelled = true;
  changed_.notify_all();
}

// Makes room for a new run: the oldest run with nothing left to grade goes.
bool GradingQueue::evict_one() {
  auto oldest = runs_.end();
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    // Runs with answers in flight or a reader attached are passed over. When that leaves none,
    // submit() answers too_many_runs.
    if (it->second.outstanding || it->second.streams) continue;
    if (oldest == runs_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (oldest == runs_.end()) return false;
  runs_.erase(oldest);
  return true;
}

GradingQueue::Admission GradingQueue::submit(const std::string& name, std::vector<QueuedAnswer> answers) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Admission::closed;
    auto it = runs_.find(name);
    if (it == runs_.end()) {
      // Only a new name needs room; a further batch for a known run passes even when max_runs are
      // held.
      if (runs_.size() >= limits_.max_runs && !evict_one()) return Admission::too_many_runs;
      it = runs_.emplace(name, Run{}).first;
    }
    Run& run = it->second;
    if (run.cancelled) return Admission::closed;
    // A batch is taken whole or not at all: with a limit of 2000 and 1990 outstanding, 10 answers
    // fit and 11 are refused.
    if (run.outstanding + answers.size() > limits_.max_outstanding) return Admission::too_many_answers;
    run.outstanding += answers.size();
    // Counted before the threads exist, so the destructor cannot see zero while some are still to
    // start.
    threads_ += answers.size();
    // A batch sent means the page is there, even before its stream opens.
    run.last_seen = Clock::now();
  }
  for (QueuedAnswer& answer : answers) {
    std::thread([this, name, answer = std::move(answer)]() mutable {
      grade(name, std::move(answer));
      std::lock_guard lock(mutex_);
      --threads_;
      changed_.notify_all();  // under the lock: the destructor may free us right after
    }).detach();
  }
  return Admission::accepted;
}

// Pausing and an absent reader stop only an answer's first grading; a cancelled or erased run and
// a shutdown stop the second as well.
bool GradingQueue::should_stop(const std::string& name, bool first_send) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end() || it->second.cancelled || stopping_) return true;
  if (!first_send) return false;
  const Run& run = it->second;
  if (run.paused) return true;
  // Nobody follows the run any more (the page went away): nothing more is sent.
  return run.streams == 0 && Clock::now() - run.last_seen > limits_.orphan_after;
}

void GradingQueue::grade(std::string name, QueuedAnswer answer) {
  Json line = Json::object();
  line["id"] = answer.id;
  // The same request faults as a single grading request, answered as results.
  const auto run_once = [&](const CancelCheck& cancelled, bool& withdrawn) -> Json {
    if (answer.image.empty() || !answer.rubric_text.is_string() || answer.rubric_text.get<std::string>().empty()) {
      return grade_result("오류", "답안 이미지 또는 채점 기준 데이터가 전달되지 않았습니다.", "").to_json();
    }
    Rubric rubric;
    try {
      rubric = Rubric::from_json(read_json(answer.rubric_text.get<std::string>()));
    } catch (const JsonReadError& error) {
      return grade_result("오류", std::string("채점 기준 JSON 파싱 실패: ") + error.what(), "").to_json();
    }
    try {
      // Must outlive the pipeline call, which is given only the path.
      const TemporaryAnswerImage image(upload_folder_, answer.image);
      GradeResult result = grader_.run_pipeline(image.path().string(), rubric, cancelled);
      if (withdrawn) return nullptr;
      return result.to_json();
    } catch (const std::exception& error) {
      log_error(std::string("채점 실행 중 서버 에러: ") + error.what());
      return grade_result("오류", std::string("서버 내부 에러: ") + error.what(), "").to_json();
    }
  };

  bool withdrawn = false;
  // The check both tells the pipeline to stop and records that it did. That flag, not the returned
  // value, separates an answer handed back from a graded one.
  const Json first = run_once([&] { return withdrawn = should_stop(name, true); }, withdrawn);
  if (withdrawn) {
    line["returned"] = true;
  } else {
    line["result"] = first;
    if (answer.twice) {
      // The first grading is paid for: only a cancel stops the second.
      bool second_withdrawn = false;
      const Json second = run_once([&] { return second_withdrawn = should_stop(name, false); }, second_withdrawn);
      // A withdrawn second grading is left out; the line still carries the first.
      if (!second_withdrawn) line["second"] = second;
    }
  }
  answer.image.clear();
  finish(name, std::move(line));
}

void GradingQueue::finish(const std::string& name, Json line) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return;  // closed meanwhile: nobody wants it
  Run& run = it->second;
  if (run.outstanding) --run.outstanding;
  // Numbers start at 1, so a reader passing 0 gets every event still kept.
  const uint64_t seq = run.next_seq++;
  line["seq"] = seq;
  run.events.push_back({seq, std::move(line)});
  // Dropping from the front keeps the deque in ascending seq, which the search in events_after()
  // needs.
  if (run.events.size() > limits_.max_events) run.events.pop_front();
  changed_.notify_all();
}

bool GradingQueue::set_paused(const std::string& name, bool paused) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return false;
  it->second.paused = paused;
  return true;
}

bool GradingQueue::cancel(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return false;
  it->second.cancelled = true;
  changed_.notify_all();
  return true;
}

bool GradingQueue::close(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return false;
  // Answers still running finish into nothing and send nothing more.
  runs_.erase(it);
  changed_.notify_all();
  return true;
}

GradingQueue::Wait GradingQueue::events_after(const std::string& name, uint64_t after,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Wait wait;
  // An erased run and a shutdown count as ready too, so a reader does not sit out its timeout.
  const auto ready = [&] {
    const auto it = runs_.find(name);
    if (it == runs_.end() || stopping_) return true;
    const Run& run = it->second;
    return !run.events.empty() && run.events.back().seq > after;
  };
  changed_.wait_for(lock, timeout, ready);
  // Looked up again, since the wait released the lock and the run may be gone.
  const auto it = runs_.find(name);
  if (it == runs_.end()) return wait;
  Run& run = it->second;
  wait.known = true;
  wait.outstanding = run.outstanding;
  run.last_seen = Clock::now();
  // Events are in order of seq: start after the first one not yet seen.
  auto first = std::upper_bound(run.events.begin(), run.events.end(), after,
                                [](uint64_t seq, const QueueEvent& event) { return seq < event.seq; });
  // With events 4, 5 and 6 kept and after = 5, only 6 is copied. After a timeout the list is empty
  // but known is true.
  wait.events.assign(first, run.events.end());
  return wait;
}

void GradingQueue::stream_started(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return;
  ++it->second.streams;
  it->second.last_seen = Clock::now();
}

void GradingQueue::stream_ended(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  if (it == runs_.end()) return;
  if (it->second.streams) --it->second.streams;
  it->second.last_seen = Clock::now();
}

size_t GradingQueue::outstanding(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(name);
  return it == runs_.end() ? 0 : it->second.outstanding;
}

}  // namespace quillfen
