// "/api/grade_queue", "/api/grade_queue_events" and "/api/grade_queue_control":
// a grading run held on the server (grading_queue.h). The page posts answers
// in batches and follows one stream of results as lines of JSON.

#include <chrono>

#include "app/grading_queue.h"
#include "app/http_server.h"
#include "app/routes.h"
#include "common/log.h"

namespace quillfen {
namespace {

// A batch carries at most this many answers, and its body at most this many
// bytes: 64 crops of a 300-dpi scan are a few megabytes each at most.
constexpr size_t MAX_BATCH_ANSWERS = 64;
constexpr size_t GRADE_QUEUE_BODY_LIMIT = size_t{128} << 20;

// A stream ends after this long and the page opens the next one where it
// left off: no request holds its thread for long, and shutting down never
// waits on a page that keeps following.
constexpr auto STREAM_SPAN = std::chrono::seconds(20);
constexpr auto STREAM_POLL = std::chrono::milliseconds(500);

void refuse(httplib::Response& res, int status, const std::string& message) {
  send_json(res, Json{{"error", message}}, status);
}

std::string run_of(const httplib::Request& req) {
  const auto it = req.files.find("run");
  if (it != req.files.end()) return it->second.content;
  return req.has_param("run") ? req.get_param_value("run") : std::string();
}

// Multipart parts in order: "run", then per answer a "meta" (JSON text:
// {"id", "rubric", "double"}) followed by its "file".
void submit(GradingQueue& queue, const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > GRADE_QUEUE_BODY_LIMIT) return refuse(res, 413, "한 번에 보낸 답안이 너무 큽니다.");
  const std::string run = run_of(req);
  if (!valid_run_name(run)) return refuse(res, 400, "채점 실행 이름이 올바르지 않습니다.");
  const auto metas = req.files.equal_range("meta");
  const auto files = req.files.equal_range("file");
  std::vector<QueuedAnswer> answers;
  auto file = files.first;
  for (auto meta = metas.first; meta != metas.second; ++meta, ++file) {
    if (file == files.second) return refuse(res, 400, "답안 이미지가 빠졌습니다.");
    Json info;
    try {
      info = read_json(meta->second.content);
    } catch (const JsonReadError& error) {
      return refuse(res, 400, std::string("답안 정보를 읽을 수 없습니다: ") + error.what());
    }
    if (!info.is_object() || !info.contains("id") || !info["id"].is_string()) {
      return refuse(res, 400, "답안 정보에 id가 없습니다.");
    }
    QueuedAnswer answer;
    answer.id = info["id"].get<std::string>();
    answer.image = file->second.content;
    answer.rubric_text = info.contains("rubric") ? info["rubric"] : Json();
    answer.twice = info.contains("double") && info["double"] == true;
    answers.push_back(std::move(answer));
  }
  if (file != files.second) return refuse(res, 400, "답안 정보가 빠졌습니다.");
  if (answers.empty() || answers.size() > MAX_BATCH_ANSWERS) {
    return refuse(res, 400, "한 번에 1~" + std::to_string(MAX_BATCH_ANSWERS) + "개 답안을 보낼 수 있습니다.");
  }
  const size_t count = answers.size();
  switch (queue.submit(run, std::move(answers))) {
    case GradingQueue::Admission::accepted:
      return send_json(res, Json{{"status", "success"}, {"accepted", count}});
    case GradingQueue::Admission::too_many_runs:
      return refuse(res, 503, "진행 중인 채점이 너무 많습니다. 잠시 후 다시 시도해 주세요.");
    case GradingQueue::Admission::too_many_answers:
      return refuse(res, 503, "채점 중인 답안이 너무 많습니다. 잠시 후 다시 시도해 주세요.");
    case GradingQueue::Admission::closed:
      return refuse(res, 409, "이미 끝났거나 취소된 채점입니다.");
  }
}

struct StreamState {
  std::string run;
  uint64_t after = 0;
  bool until_idle = false;
  bool counted = false;
  std::chrono::steady_clock::time_point ends = std::chrono::steady_clock::now() + STREAM_SPAN;
};

// GET ?run=…&after=N[&until_idle=1]: the run's events after seq N, one JSON
// object per line, then {"outstanding": n} when the stream ends, so the
// page knows whether to follow on. `until_idle` ends it once nothing is left
// to grade (a page collecting a run it had left).
void follow(GradingQueue& queue, const httplib::Request& req, httplib::Response& res) {
  auto state = std::make_shared<StreamState>();
  state->run = req.get_param_value("run");
  if (!valid_run_name(state->run)) return refuse(res, 400, "채점 실행 이름이 올바르지 않습니다.");
  const std::string after = req.get_param_value("after");
  if (!after.empty()) {
    try {
      state->after = std::stoull(after);
    } catch (const std::exception&) {
      return refuse(res, 400, "after 값이 올바르지 않습니다.");
    }
  }
  state->until_idle = req.get_param_value("until_idle") == "1";
  if (!queue.events_after(state->run, state->after, std::chrono::milliseconds(0)).known) {
    return refuse(res, 404, "이 채점 실행은 서버에 없습니다.");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "application/x-ndjson; charset=utf-8",
      [&queue, state](size_t, httplib::DataSink& sink) {
        if (!state->counted) {
          queue.stream_started(state->run);
          state->counted = true;
        }
        const GradingQueue::Wait wait = queue.events_after(state->run, state->after, STREAM_POLL);
        std::string lines;
        for (const QueueEvent& event : wait.events) {
          Json line = event.line;
          line["outstanding"] = wait.outstanding;
          lines += dump_compact(line);
          lines += '\n';
          state->after = event.seq;
        }
        if (!lines.empty() && !sink.write(lines.data(), lines.size())) return false;
        const bool over = !wait.known || queue.stopping() || std::chrono::steady_clock::now() >= state->ends ||
                          (state->until_idle && wait.outstanding == 0);
        if (over) {
          const std::string last = dump_compact(Json{{"outstanding", wait.outstanding}, {"known", wait.known}}) + "\n";
          if (!sink.write(last.data(), last.size())) return false;
          sink.done();
          return true;
        }
        return sink.is_writable();
      },
      [&queue, state](bool) {
        if (state->counted) queue.stream_ended(state->run);
      });
}

// {"run", "action": "pause" | "resume" | "cancel" | "close"}
void control(GradingQueue& queue, const httplib::Request& req, httplib::Response& res) {
  const Json body = parse_json_body(req);
  if (!body.is_object() || !body.contains("run") || !body["run"].is_string() || !body.contains("action") ||
      !body["action"].is_string()) {
    return refuse(res, 400, "run과 action이 필요합니다.");
  }
  const std::string run = body["run"].get<std::string>();
  const std::string action = body["action"].get<std::string>();
  bool known = false;
  if (action == "pause") {
    known = queue.set_paused(run, true);
  } else if (action == "resume") {
    known = queue.set_paused(run, false);
  } else if (action == "cancel") {
    known = queue.cancel(run);
  } else if (action == "close") {
    known = queue.close(run);
  } else {
    return refuse(res, 400, "알 수 없는 action입니다: " + action);
  }
  send_json(res, Json{{"status", "success"}, {"known", known}});
}

}  // namespace

void register_grading_queue_routes(LocalServer& server, GradingQueue& queue) {
  server.post("/api/grade_queue", [&queue](const httplib::Request& req, httplib::Response& res) {
    submit(queue, req, res);
  });
  server.get("/api/grade_queue_events", [&queue](const httplib::Request& req, httplib::Response& res) {
    follow(queue, req, res);
  });
  server.post("/api/grade_queue_control", [&queue](const httplib::Request& req, httplib::Response& res) {
    control(queue, req, res);
  });
}

}  // namespace quillfen
