// "/api/grade_queue", "/api/grade_queue_events" and "/api/grade_queue_control":
// a grading run held on the server (grading_queue.h). The page posts answers
// in batches and follows the results with one long poll at a time: each
// answers as soon as there is a result the page has not seen.

#include <chrono>

#include "app/grading_queue.h"
#include "app/http_server.h"
#include "app/routes.h"
#include "app/server_limits.h"
#include "common/log.h"

namespace quillfen {
namespace {

// A batch carries at most this many answers, and its body at most this many
// bytes: the page sends 16 crops at a time, each a few megabytes at most.
constexpr size_t MAX_BATCH_ANSWERS = 64;
constexpr size_t GRADE_QUEUE_BODY = 8 * limits::ANSWER_IMAGE_FORM_BODY;

// A poll with nothing new waits at most this long, looking this often
// whether its page is still there.
constexpr auto POLL_SPAN = std::chrono::seconds(10);
constexpr auto POLL_STEP = std::chrono::milliseconds(250);

void refuse(Response& res, int status, const std::string& message) {
  send_json(res, Json{{"error", message}}, status);
}

std::string run_of(const Request& req) {
  const auto it = req.files.find("run");
  if (it != req.files.end()) return it->second.content;
  return req.has_param("run") ? req.get_param_value("run") : std::string();
}

// Multipart parts in order: "run", then per answer a "meta" (JSON text:
// {"id", "rubric", "double"}) followed by its "file".
void submit(GradingQueue& queue, const Request& req, Response& res) {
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

// GET ?run=…&after=N[&until_idle=1]: {"events": [the run's results after
// seq N], "outstanding": answers still being graded, "known": true}; 404
// for a run the server does not hold. Waits while there is nothing new,
// unless `until_idle` and nothing is left to grade (a page collecting a run
// it had left).
void follow(GradingQueue& queue, const Request& req, Response& res) {
  const std::string run = req.get_param_value("run");
  if (!valid_run_name(run)) return refuse(res, 400, "채점 실행 이름이 올바르지 않습니다.");
  uint64_t after = 0;
  const std::string after_text = req.get_param_value("after");
  if (!after_text.empty()) {
    try {
      after = std::stoull(after_text);
    } catch (const std::exception&) {
      return refuse(res, 400, "after 값이 올바르지 않습니다.");
    }
  }
  const bool until_idle = req.get_param_value("until_idle") == "1";
  queue.stream_started(run);
  GradingQueue::Wait wait;
  const auto ends = std::chrono::steady_clock::now() + POLL_SPAN;
  for (;;) {
    wait = queue.events_after(run, after, POLL_STEP);
    if (!wait.known || !wait.events.empty() || (until_idle && wait.outstanding == 0)) break;
    if (queue.stopping() || client_gone() || std::chrono::steady_clock::now() >= ends) break;
  }
  queue.stream_ended(run);
  if (!wait.known) return refuse(res, 404, "이 채점 실행은 서버에 없습니다.");
  Json events = Json::array();
  for (const QueueEvent& event : wait.events) events.push_back(event.line);
  res.set_header("Cache-Control", "no-store");
  send_json(res, Json{{"events", std::move(events)}, {"outstanding", wait.outstanding}, {"known", true}});
}

// {"run", "action": "pause" | "resume" | "cancel" | "close"}
void control(GradingQueue& queue, const Request& req, Response& res) {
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
  server.post("/api/grade_queue", GRADE_QUEUE_BODY, [&queue](const Request& req, Response& res) {
    submit(queue, req, res);
  });
  server.get("/api/grade_queue_events", [&queue](const Request& req, Response& res) { follow(queue, req, res); });
  server.post("/api/grade_queue_control", limits::SETTINGS_BODY, [&queue](const Request& req, Response& res) {
    control(queue, req, res);
  });
}

}  // namespace quillfen
