#include "app/http_server.h"

#include <sys/socket.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/log.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// A handler may block for a minute (a grading request waiting for key
// capacity); a thread per request keeps pages and other requests flowing.
class ThreadPerRequest : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      --active_;
      idle_.notify_all();  // under the lock: shutdown() may free us right after
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// httplib keeps its listening socket protected; the subclass reaches it to
// raise the fixed backlog of 5, which a burst of parallel uploads overflows.
class LocalServer::Impl : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_, 512); }
};

LocalServer::LocalServer(ServerConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  auto& server = *impl_;
  server.new_task_queue = [] { return new ThreadPerRequest; };
  server.set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, which would let a second instance
  // share port 5000 silently; a taken port must fail to bind instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(config_.max_body_bytes);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return check_request(req, res);
  });
  server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) { fill_error_body(req, res); });
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
    std::string description = "알 수 없는 오류";
    int status = 500;
    try {
      std::rethrow_exception(failure);
    } catch (const BadRequest& error) {
      status = 400;
      description = error.what();
    } catch (const std::exception& error) {
      description = error.what();
    } catch (...) {
    }
    if (status == 500) log_error("요청 처리 중 처리되지 않은 오류 (" + req.path + "): " + description);
    res.headers.clear();
    send_json(res, Json{{"error", description}}, status);
  });

  get("/", [this](const httplib::Request&, httplib::Response& res) { serve_template("index.html", res); });
  get("/ref_guide", [this](const httplib::Request&, httplib::Response& res) { serve_template("ref_guide.html", res); });
  get("/static/(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_static(req, res); });
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::remember(const std::string& method, const std::string& pattern) {
  routes_.push_back({method, std::regex(pattern)});
}

void LocalServer::get(const std::string& pattern, Handler handler) {
  remember("GET", pattern);
  impl_->Get(pattern, std::move(handler));
}

void LocalServer::post(const std::string& pattern, Handler handler) {
  remember("POST", pattern);
  impl_->Post(pattern, std::move(handler));
}

void LocalServer::post_streaming(const std::string& pattern, httplib::Server::HandlerWithContentReader handler) {
  remember("POST", pattern);
  impl_->Post(pattern, std::move(handler));
}

void LocalServer::get_and_post(const std::string& pattern, Handler handler) {
  get(pattern, handler);
  post(pattern, std::move(handler));
}

bool LocalServer::bind() {
  if (config_.port == 0) {
    bound_port_ = impl_->bind_to_any_port(config_.host);
  } else if (impl_->bind_to_port(config_.host, config_.port)) {
    bound_port_ = config_.port;
  } else {
    bound_port_ = -1;
  }
  if (bound_port_ <= 0) {
    log_error("서버를 시작할 수 없습니다 (" + config_.host + ":" + std::to_string(config_.port) +
              "): 포트를 사용할 수 없습니다");
    bound_port_ = -1;
    return false;
  }
  impl_->widen_backlog();
  return true;
}

bool LocalServer::start() {
  if (!bind()) return false;
  auto listening_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listening_ended] {
    impl_->listen_after_bind();
    *listening_ended = true;
  });
  // httplib's stop() does nothing until its loop runs; wait for it, so that
  // a stop right after the start is never lost.
  while (!impl_->is_running() && !*listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LocalServer::stop() {
  if (impl_ && impl_->is_running()) impl_->stop();
  if (thread_.joinable()) thread_.join();
}

bool LocalServer::is_running() const { return impl_->is_running(); }

httplib::Server::HandlerResponse LocalServer::check_request(const httplib::Request& req, httplib::Response& res) const {
  using Result = httplib::Server::HandlerResponse;
  const std::string port = std::to_string(bound_port_);
  // DNS rebinding: a foreign name that resolves to 127.0.0.1 must not reach us.
  const std::string host = lower(req.get_header_value("Host"));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    send_json(res, Json{{"error", "허용되지 않은 호스트입니다."}}, 403);
    return Result::Handled;
  }
  // Any web page can post to loopback; only our own pages may use the API.
  if (req.path.rfind("/api/", 0) == 0 && req.has_header("Origin")) {
    const std::string origin = lower(req.get_header_value("Origin"));
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
      send_json(res, Json{{"error", "허용되지 않은 출처의 요청입니다."}}, 403);
      return Result::Handled;
    }
  }
  // A chunked body would slip past the size limit.
  if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
    send_json(res, Json{{"error", "요청 본문의 길이(Content-Length)가 필요합니다."}}, 411);
    return Result::Handled;
  }
  return Result::Unhandled;
}

void LocalServer::fill_error_body(const httplib::Request& req, httplib::Response& res) const {
  if (!res.body.empty()) return;  // a handler's own error reply stays as it is
  if (res.status == 404) {
    const bool other_method = std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
      return route.method != req.method && std::regex_match(req.path, route.pattern);
    });
    if (other_method) res.status = 405;
  }
  std::string message;
  switch (res.status) {
    case 404: message = "요청한 주소를 찾을 수 없습니다."; break;
    case 405: message = "허용되지 않는 요청 방식입니다."; break;
    case 413:
      message = "요청 본문이 너무 큽니다 (최대 " + std::to_string(config_.max_body_bytes >> 20) + " MiB).";
      break;
    case 400: message = "잘못된 요청입니다."; break;
    default: message = "요청을 처리할 수 없습니다 (HTTP " + std::to_string(res.status) + ").";
  }
  send_json(res, Json{{"error", message}}, res.status);
}

void LocalServer::serve_template(const std::string& name, httplib::Response& res) const {
  QFile file(QString::fromStdString(config_.template_dir + "/" + name));
  if (!file.open(QIODevice::ReadOnly)) {
    send_json(res, Json{{"error", "페이지를 찾을 수 없습니다: " + name}}, 404);
    return;
  }
  const QByteArray bytes = file.readAll();
  res.set_content(bytes.toStdString(), "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-cache");
}

void LocalServer::serve_static(const httplib::Request& req, httplib::Response& res) const {
  const auto file = contained_file(config_.static_dir, req.matches[1].str());
  if (!file) {
    res.status = 404;
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    res.status = 404;
    return;
  }
  res.set_content(bytes.str(), content_type_for(*file));
  res.set_header("Cache-Control", "no-cache");
}

std::optional<fs::path> contained_file(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // Symbolic links are followed, so the resolved path must still lie below the root.
  const auto [root_end, file_it] = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  if (root_end != real_root.end() || file_it == real_file.end()) return std::nullopt;
  if (!fs::is_regular_file(real_file, ec)) return std::nullopt;
  return real_file;
}

std::string content_type_for(const fs::path& file) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".map", "application/json; charset=utf-8"},
  };
  const std::string extension = lower(file.extension().string());
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(dump_compact(body), "application/json; charset=utf-8");
}

BadRequest unreadable_json(const Json::parse_error& error) {
  return BadRequest(std::string("요청 본문이 올바른 JSON이 아닙니다: ") + error.what());
}

Json parse_json_body(const httplib::Request& req) {
  try {
    return Json::parse(req.body);
  } catch (const Json::parse_error& error) {
    throw unreadable_json(error);
  }
}

bool declares_json(const httplib::Request& req) {
  const std::string type = lower(req.get_header_value("Content-Type"));
  return type.rfind("application/json", 0) == 0;
}

}  // namespace quillfen
