#pragma once
// Grading runs held on the server: the page hands over answers in batches
// and follows one stream of results, so the number of answers in flight is
// bounded by the keys' rate, not by the browser's few connections per host.
// Every answer is graded on a thread of its own and paced by the grader's
// key pool alone. Results stay with their run until it is closed, so a page
// that reloads mid-run collects the ones it had not saved.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "grader_pipeline/grade_reply.h"

namespace quillfen {

class QuillfenGrader;
class UploadFolder;

struct QueuedAnswer {
  std::string id;          // the page's own name for the answer, echoed back
  std::string image;       // the answer image's bytes
  Json rubric_text;        // the rubric's JSON text (a string), or null when absent
  bool twice = false;      // graded twice with the same prompt
};

struct QueueLimits {
  size_t max_runs = 4;                // runs kept at once, closed or not
  size_t max_outstanding = 2000;      // answers of one run not yet answered
  size_t max_events = 60000;          // results one run keeps for a reload
  // Unsent answers of a run whose page has gone (no stream for this long) go back unsent.
  std::chrono::milliseconds orphan_after{3000};
};

// One line of a run's stream: a result, or an answer handed back unsent.
struct QueueEvent {
  uint64_t seq = 0;
  Json line;
};

class GradingQueue {
 public:
  using Clock = std::chrono::steady_clock;

  GradingQueue(QuillfenGrader& grader, UploadFolder& upload_folder, QueueLimits limits = {});
  // Cancels every run and waits for their answers' threads.
  ~GradingQueue();
  GradingQueue(const GradingQueue&) = delete;
  GradingQueue& operator=(const GradingQueue&) = delete;

  enum class Admission { accepted, too_many_runs, too_many_answers, closed };
  // Adds answers to `run` (created on its first batch); each starts at once.
  Admission submit(const std::string& run, std::vector<QueuedAnswer> answers);

  // Paused: answers not yet sent to the model come back unsent ("returned").
  bool set_paused(const std::string& run, bool paused);
  // Cancelled: nothing more is sent for the run; its results so far stay.
  bool cancel(const std::string& run);
  // The page has saved everything: the run and its results are forgotten.
  bool close(const std::string& run);

  struct Wait {
    bool known = false;        // the run exists
    std::vector<QueueEvent> events;
    size_t outstanding = 0;    // answers of the run still being graded
  };
  // Events after `after`, waiting up to `timeout` while there is none.
  Wait events_after(const std::string& run, uint64_t after, std::chrono::milliseconds timeout);
  // A stream follows the run from now until `stream_ended`.
  void stream_started(const std::string& run);
  void stream_ended(const std::string& run);

  // Ends waiting streams and cancels everything; later submissions are refused.
  void shutdown();
  bool stopping() const { return stopping_; }

  size_t outstanding(const std::string& run) const;

 private:
  struct Run {
    uint64_t next_seq = 1;
    std::deque<QueueEvent> events;
    size_t outstanding = 0;
    bool paused = false;
    bool cancelled = false;
    int streams = 0;
    Clock::time_point last_seen = Clock::now();
    Clock::time_point created = Clock::now();
  };

  void grade(std::string run, QueuedAnswer answer);
  // Whether an unsent answer of `run` should go back; `first_send` only
  // when nothing of the answer has been paid for yet.
  bool should_stop(const std::string& run, bool first_send);
  void finish(const std::string& run, Json line);
  bool evict_one();

  QuillfenGrader& grader_;
  UploadFolder& upload_folder_;
  QueueLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Run> runs_;
  size_t threads_ = 0;
  std::atomic<bool> stopping_{false};
};

// Whether `run` is a name the page may give a run: 8 to 64 letters, digits, '-' or '_'.
bool valid_run_name(const std::string& run);

}  // namespace quillfen
