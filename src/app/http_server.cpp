#include "app/http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/text.h"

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

// "scheme://host[:port]" of an absolute address, lower-cased; empty when it has none.
std::string origin_of(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const size_t end = url.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(url.substr(0, end));
}

// At most one Content-Length, in digits only; the same value repeated (in
// one header or several) counts as one.
bool single_content_length(const httplib::Request& req) {
  const size_t count = req.get_header_value_count("Content-Length");
  std::string first;
  for (size_t i = 0; i < count; ++i) {
    const std::string value = req.get_header_value("Content-Length", i);
    size_t start = 0;
    while (start <= value.size()) {
      const size_t end = std::min(value.find(',', start), value.size());
      std::string item = value.substr(start, end - start);
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (!is_decimal_digits(item)) return false;
      if (first.empty()) first = item;
      if (item != first) return false;
      start = end + 1;
    }
  }
  return true;
}

}  // namespace

// The member httplib runs one request with is private; an explicit
// instantiation may name it, which lets our own connection loop call it.
using ProcessRequest = bool (httplib::Server::*)(httplib::Stream&, bool, bool&,
                                                 const std::function<void(httplib::Request&)>&);
template <ProcessRequest Member>
struct ProcessRequestAccess {
  friend ProcessRequest process_request_member() { return Member; }
};
ProcessRequest process_request_member();
template struct ProcessRequestAccess<&httplib::Server::process_request>;

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { Idle, Headers, Handling };

// One open client connection, known to the registry while its thread serves it.
struct Connection {
  socket_t sock = INVALID_SOCKET;
  Phase phase = Phase::Idle;
  const Clock::time_point admitted = Clock::now();
  Clock::time_point since = admitted;  // start of the phase
  size_t body_bytes = 0;       // read since the handler phase began
  size_t header_bytes = 0;     // read since the request began
  bool evicted = false;        // its socket was shut down to make room
  bool close_after = false;    // refused before its body was read: never reuse
};

thread_local Connection* current_connection = nullptr;

// httplib's Keep-Alive header announces the same number.
constexpr size_t max_requests_per_connection = 100;

constexpr std::string_view busy_body = R"({"error":"요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."})";

// Raises the soft limit of open files to the hard one, so that many waiting
// connections cannot starve file and socket opens; returns the limit in force.
size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(limit.rlim_cur);
}

// Waits until `sock` can be read (or has closed) or `deadline` passes.
bool wait_readable(socket_t sock, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{sock, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// httplib's own connection loop keeps a slow client as long as it sends a
// byte every few seconds and has no bound on open connections. The subclass
// runs each connection itself: a deadline for the request line and headers,
// an idle keep-alive timeout, a slow-body bound and a cap on connections.
class LocalServer::Impl : public httplib::Server {
 public:
  explicit Impl(const ServerConfig& config) : config_(config) {}

  // httplib keeps its listening socket protected; raise the fixed backlog of
  // 5, which a burst of parallel uploads overflows.
  void widen_backlog() { ::listen(svr_sock_, 512); }

  // Called before serving starts; a stopped server may be started again.
  void prepare_connections(size_t cap) {
    std::lock_guard lock(registry_mutex());
    cap_ = cap;
    stopping_ = false;
  }

  // Headers have been read: the request now belongs to its handler.
  static void enter_handler() {
    if (!current_connection) return;
    std::lock_guard lock(registry_mutex());
    current_connection->phase = Phase::Handling;
    current_connection->since = Clock::now();
    current_connection->body_bytes = 0;
  }

  static void close_after_reply() {
    if (current_connection) current_connection->close_after = true;
  }

  // Ends every connection that waits for a request; those in a handler finish.
  void drop_waiting_connections() {
    std::lock_guard lock(registry_mutex());
    stopping_ = true;
    for (Connection* connection : connections_) {
      if (connection->phase == Phase::Handling) continue;
      connection->evicted = true;
      ::shutdown(connection->sock, SHUT_RDWR);
    }
  }

  // Shut-down connections whose threads are still ending do not count.
  size_t open_connections() const {
    std::lock_guard lock(registry_mutex());
    return std::count_if(connections_.begin(), connections_.end(), [](const Connection* c) { return !c->evicted; });
  }

 private:
  class ConnectionStream;

  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }

  bool process_and_close_socket(socket_t sock) override;
  bool admit(Connection& connection);
  void serve(Connection& connection);

  const ServerConfig& config_;
  size_t cap_ = 1024;
  std::vector<Connection*> connections_;  // guarded by registry_mutex()
  bool stopping_ = false;
};

class LocalServer::Impl::ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const ServerConfig& config) : connection_(connection), config_(config) {}

  bool is_readable() const override { return begin_ < end_ || wait_readable(connection_.sock, read_deadline()); }

  bool is_writable() const override {
    pollfd entry{connection_.sock, POLLOUT, 0};
    const int timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout).count());
    int ready;
    while ((ready = ::poll(&entry, 1, timeout)) < 0 && errno == EINTR) {
    }
    return ready > 0 && !(entry.revents & (POLLERR | POLLHUP | POLLNVAL));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      ssize_t n;
      while ((n = ::recv(connection_.sock, buffer_, sizeof buffer_, 0)) < 0 && errno == EINTR) {
      }
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    if (connection_.phase == Phase::Handling) {
      connection_.body_bytes += n;
    } else if ((connection_.header_bytes += n) > max_header_bytes) {
      return -1;  // no real request has headers this long
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    while ((n = ::send(connection_.sock, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return connection_.sock; }

  // Bytes of the next request already read with the last one.
  bool has_buffered() const { return begin_ < end_; }

 private:
  static constexpr size_t max_header_bytes = 64 * 1024;
  static constexpr auto write_timeout = std::chrono::seconds(5);
  static constexpr auto read_timeout = std::chrono::seconds(5);
  static constexpr size_t body_min_bytes_per_second = 256 * 1024;

  Clock::time_point read_deadline() const {
    const auto now = Clock::now();
    switch (connection_.phase) {
      case Phase::Idle:
      case Phase::Headers: return std::min(now + read_timeout, connection_.since + config_.header_deadline);
      case Phase::Handling: {
        const auto allowed =
            config_.body_grace + std::chrono::seconds(connection_.body_bytes / body_min_bytes_per_second);
        return std::min(now + read_timeout, connection_.since + allowed);
      }
    }
    return now;
  }

  template <typename Query>
  void address(Query query, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ip.clear();
    port = 0;
    if (query(connection_.sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  Connection& connection_;
  const ServerConfig& config_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

bool LocalServer::Impl::admit(Connection& connection) {
  std::lock_guard lock(registry_mutex());
  if (stopping_) return false;
  size_t open = 0;
  Connection* oldest_waiting = nullptr;
  for (Connection* other : connections_) {
    if (other->evicted) continue;
    ++open;
    if (other->phase != Phase::Handling && (!oldest_waiting || other->admitted < oldest_waiting->admitted)) {
      oldest_waiting = other;
    }
  }
  if (open >= cap_) {
    // At the cap, the oldest connection that is not in a handler makes room:
    // a flood of idle or slow sockets never locks a new client out.
    if (!oldest_waiting) return false;
    oldest_waiting->evicted = true;
    ::shutdown(oldest_waiting->sock, SHUT_RDWR);
  }
  connections_.push_back(&connection);
  return true;
}

bool LocalServer::Impl::process_and_close_socket(socket_t sock) {
  Connection connection;
  connection.sock = sock;
  if (admit(connection)) {
    current_connection = &connection;
    serve(connection);
    current_connection = nullptr;
    std::lock_guard lock(registry_mutex());
    connections_.erase(std::find(connections_.begin(), connections_.end(), &connection));
  } else {
    static const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(busy_body.size()) + "\r\n\r\n" + std::string(busy_body);
    ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // The fd is closed only once the registry no longer holds it, so a
  // shutdown from another thread never reaches a reused descriptor.
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

void LocalServer::Impl::serve(Connection& connection) {
  static const ProcessRequest process_request = process_request_member();
  ConnectionStream stream(connection, config_);
  for (size_t served = 0; served < max_requests_per_connection; ++served) {
    {
      std::lock_guard lock(registry_mutex());
      if (stopping_ || connection.evicted) return;
      connection.phase = Phase::Idle;
      connection.since = Clock::now();
    }
    if (!stream.has_buffered() && !wait_readable(connection.sock, connection.since + config_.idle_timeout)) return;
    {
      std::lock_guard lock(registry_mutex());
      connection.phase = Phase::Headers;
      connection.since = Clock::now();
      connection.header_bytes = 0;
    }
    bool connection_closed = false;
    const bool last = served + 1 == max_requests_per_connection;
    if (!(this->*process_request)(stream, last, connection_closed, nullptr)) return;
    if (connection_closed) return;
    if (connection.close_after) {
      // Read what the client still sends of the refused body for a moment,
      // so that closing does not reset the connection before it reads the reply.
      ::shutdown(connection.sock, SHUT_WR);
      char sink[4096];
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (wait_readable(connection.sock, until) && ::recv(connection.sock, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
  }
}

LocalServer::LocalServer(ServerConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {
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
  server.set_keep_alive_max_count(max_requests_per_connection);
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(config_.idle_timeout).count());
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
  const size_t open_files = raise_open_file_limit();
  // Leave most descriptors to files, PDF helpers and model connections.
  impl_->prepare_connections(config_.max_connections ? config_.max_connections
                                                    : std::clamp<size_t>(open_files / 4, 64, 1024));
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
  if (impl_) impl_->drop_waiting_connections();
  if (thread_.joinable()) thread_.join();
}

bool LocalServer::is_running() const { return impl_->is_running(); }

httplib::Server::HandlerResponse LocalServer::check_request(const httplib::Request& req, httplib::Response& res) const {
  using Result = httplib::Server::HandlerResponse;
  Impl::enter_handler();
  const Result result = screen_request(req, res);
  if (result == Result::Handled) {
    // Refused before its body was read: the rest of it must not be taken
    // for the next request on this connection.
    Impl::close_after_reply();
    res.set_header("Connection", "close");
  }
  return result;
}

httplib::Server::HandlerResponse LocalServer::screen_request(const httplib::Request& req,
                                                             httplib::Response& res) const {
  using Result = httplib::Server::HandlerResponse;
  const std::string port = std::to_string(bound_port_);
  const std::string own_origins[] = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  const auto is_own_origin = [&](const std::string& origin) {
    return std::find(std::begin(own_origins), std::end(own_origins), origin) != std::end(own_origins);
  };
  // Framing must mean one thing: a second Host could pass our check while a
  // proxy or the handler reads the other; differing lengths split the body.
  if (req.get_header_value_count("Host") > 1 || !single_content_length(req)) {
    send_json(res, Json{{"error", "잘못된 요청입니다 (중복된 헤더)."}}, 400);
    return Result::Handled;
  }
  // DNS rebinding: a foreign name that resolves to 127.0.0.1 must not reach us.
  const std::string host = ascii_lower(req.get_header_value("Host"));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    send_json(res, Json{{"error", "허용되지 않은 호스트입니다."}}, 403);
    return Result::Handled;
  }
  // Any web page can post to loopback; only our own pages may use the API.
  // A form or a plain-text fetch may come without Origin, yet its Referer or
  // Sec-Fetch-Site still names the page that sent it.
  const bool api = req.path.rfind("/api/", 0) == 0;
  const bool changes_state = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  const bool foreign_origin = req.has_header("Origin") && !is_own_origin(ascii_lower(req.get_header_value("Origin")));
  const bool foreign_referer = req.has_header("Referer") && !is_own_origin(origin_of(req.get_header_value("Referer")));
  const std::string fetch_site = ascii_lower(req.get_header_value("Sec-Fetch-Site"));
  const bool foreign_fetch = req.has_header("Sec-Fetch-Site") && fetch_site != "same-origin" && fetch_site != "none";
  if ((api && foreign_origin) || ((api || changes_state) && (foreign_referer || foreign_fetch))) {
    send_json(res, Json{{"error", "허용되지 않은 출처의 요청입니다."}}, 403);
    return Result::Handled;
  }
  // A chunked body would slip past the size limit.
  if (ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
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

namespace {

// Validators of a file: a reload revalidates every page image and answers 304
// instead of downloading it again. Size and modification time change with
// every rewrite (a page image is only ever replaced whole, by a rename).
std::string entity_tag(const struct stat& info) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(info.st_mtim.tv_nsec));
  return tag;
}

std::string http_date(time_t when) {
  struct tm parts {};
  ::gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

std::optional<time_t> parse_http_date(const std::string& text) {
  struct tm parts {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&parts);
}

// If-None-Match: a list of tags or "*"; weak tags compare by their opaque part.
bool tag_listed(const std::string& header, const std::string& tag) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.rfind("W/", 0) == 0) item.erase(0, 2);
    if (item == "*" || item == tag) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void LocalServer::serve_static(const httplib::Request& req, httplib::Response& res) const {
  const auto file = contained_file(config_.static_dir, req.matches[1].str());
  if (!file) {
    res.status = 404;
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  struct stat info {};
  if (!in || ::stat(file->c_str(), &info) != 0) {
    res.status = 404;
    return;
  }
  const std::string tag = entity_tag(info);
  const std::string modified = http_date(info.st_mtim.tv_sec);
  // Revalidated on every use, so a page image replaced under its name is never shown stale.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", tag);
  res.set_header("Last-Modified", modified);
  bool unchanged = false;
  if (req.has_header("If-None-Match")) {
    unchanged = tag_listed(req.get_header_value("If-None-Match"), tag);
  } else if (req.has_header("If-Modified-Since")) {
    const auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
    unchanged = since && info.st_mtim.tv_sec <= *since;
  }
  if (unchanged) {
    res.status = 304;
    return;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    res.status = 404;
    return;
  }
  res.set_content(bytes.str(), content_type_for(*file));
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
  const std::string extension = ascii_lower(file.extension().string());
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(dump_compact(body), "application/json; charset=utf-8");
}

BadRequest unreadable_json(const JsonReadError& error) {
  return BadRequest(std::string("요청 본문이 올바른 JSON이 아닙니다: ") + error.what());
}

Json parse_json_body(const httplib::Request& req) {
  try {
    return read_json(req.body);
  } catch (const JsonReadError& error) {
    throw unreadable_json(error);
  }
}

bool client_gone() {
  if (!current_connection) return false;
  char byte;
  ssize_t n;
  while ((n = ::recv(current_connection->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n > 0) return false;  // the next request, already sent
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

size_t LocalServer::open_connections() const { return impl_->open_connections(); }

bool declares_json(const httplib::Request& req) {
  const std::string type = ascii_lower(req.get_header_value("Content-Type"));
  return type.rfind("application/json", 0) == 0;
}

}  // namespace quillfen
