/*
 * Serves HTTP with one thread and one event loop per connection. The accept loop passes each
 * socket to spawn(); admit() makes room at the connection cap, serve() reads headers, and
 * serve_one() screens the request, finds its route, reserves memory, reads the body, runs the
 * handler and replies. Phases, the connection list and the thread count are shared under the
 * mutex_ of Impl, which lets admit() and stop() end waiting connections without cutting a running
 * handler. Routes must be added before serve(), since connection threads read them without a lock.
 */
#include "app/http_server.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/multipart.h"
#include "app/server_os.h"
#include "common/log.h"
#include "common/text.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view busy_body = R"({"error":"요청이 너무 많습니다. 잠시 후 다시 시도해 주세요."})";
constexpr std::string_view no_memory_message =
    "지금은 다른 업로드가 메모리를 쓰고 있어 요청을 받을 수 없습니다. 잠시 후 다시 시도해 주세요.";

// "scheme://host[:port]" of an absolute address, lower-cased; empty when it has none.
std::string origin_of(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const size_t end = url.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(url.substr(0, end));
}

// Splits a list such as "keep-alive, Close" and compares each trimmed item. The token must be
// given in lower case, because only the header is lowered.
bool has_token(const std::string& header, std::string_view token) {
  const std::string lower = ascii_lower(header);
  size_t start = 0;
  while (start <= lower.size()) {
    const size_t end = std::min(lower.find(',', start), lower.size());
    std::string item = lower.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    // On an empty item the search returns npos, and npos + 1 wraps to 0, so the erase stays within
    // the string.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == token) return true;
    start = end + 1;
  }
  return false;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted status gets a phrase for its class: 201 reads "OK" and 409 "Bad Request".
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// Whole units, rounded down: 1.5 MiB reads "1 MiB".
std::string size_text(size_t bytes) {
  if (bytes >= limits::MiB) return std::to_string(bytes / limits::MiB) + " MiB";
  return std::to_string(bytes / limits::KiB) + " KiB";
}

// Request bodies held at once, reserved by their declared size before a
// byte of them is read.
class MemoryBudget {
 public:
  void configure(size_t total, size_t reserve, size_t small_body) {
    std::lock_guard lock(mutex_);
    total_ = total;
    // Clamped so that total_ - reserve_ in reserve() cannot wrap.
    reserve_ = std::min(reserve, total);
    small_body_ = small_body;
  }
  // Never waits; false means refuse now. With a total of 100, a reserve of 10, small bodies up to
  // 5 and 85 in use, a body of 8 is refused (85 > 90 - 8) while one of 3 is taken (85 <= 100 - 3).
  bool reserve(size_t bytes) {
    std::lock_guard lock(mutex_);
    // Large bodies leave the reserve to the page's own small requests.
    const size_t ceiling = bytes <= small_body_ ? total_ : total_ - reserve_;
    // The first test keeps ceiling - bytes from wrapping. Adding used_ + bytes instead could
    // overflow on a huge declared length.
    if (bytes > ceiling || used_ > ceiling - bytes) return false;
    used_ += bytes;
    return true;
  }
  void release(size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
  }
  size_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  mutable std::mutex mutex_;
  size_t total_ = 0;
  size_t reserve_ = 0;
  size_t small_body_ = 0;
  size_t used_ = 0;
};

// Holds a share of the budget for as long as it lives, so the early returns in serve_one() give it
// back by themselves. A refused reservation tests false and releases nothing.
class Reservation {
 public:
  Reservation(MemoryBudget& budget, size_t bytes) : budget_(budget), bytes_(bytes), held_(budget.reserve(bytes)) {}
  ~Reservation() {
    if (held_) budget_.release(bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  explicit operator bool() const { return held_; }

 private:
  MemoryBudget& budget_;
  size_t bytes_;
  bool held_;
};

// Where a connection stands, which decides whether another thread may end it: idle, headers and
// body wait for the client and can be evicted, handling cannot.
enum class Phase { idle, headers, body, handling };

// One open client connection. Its thread does all of its I/O on its own
// event loop, one operation at a time with a deadline; another thread only
// ever posts a close to that loop.
struct Connection {
  // Declared before the socket built on it, so that it is also destroyed after it.
  asio::io_context io;
  tcp::socket socket{io};
  // Outlives a single request: what was read past the headers is the body, or the start of the
  // next request.
  boost::beast::flat_buffer buffer;
  const Clock::time_point admitted = Clock::now();
  // Guarded by the server's registry lock.
  Phase phase = Phase::idle;
  Clock::time_point since = admitted;  // start of the phase
  Clock::time_point body_since = admitted;
  bool evicted = false;
  // Atomic because admit() reads it on another thread while this connection counts its body.
  std::atomic<size_t> body_bytes{0};

  // Runs one operation until it completes or `deadline` passes (then it is
  // cancelled: timed_out).
  template <typename Start>
  error_code run(Clock::time_point deadline, size_t& transferred, Start&& start) {
    // Stands for "the handler has not run yet"; the checks below rely on that.
    error_code result = asio::error::would_block;
    start([&result, &transferred](error_code ec, size_t n) {
      result = ec;
      transferred = n;
    });
    // A loop that has run out of work stays stopped, and without restart() the next run would
    // return at once.
    io.restart();
    io.run_until(deadline);
    if (result == asio::error::would_block) {
      // The handler holds references to result and transferred, so it must have run before this
      // frame ends: cancel, then run the loop until it is empty. An operation that completed just
      // before the cancel keeps its own result.
      error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
      if (result == asio::error::would_block || result == asio::error::operation_aborted) {
        result = asio::error::timed_out;
      }
    }
    return result;
  }

  // True when there is data or an end of stream, which the following read then reports; false
  // after a timeout, an error or an eviction.
  bool wait_readable(Clock::time_point deadline) {
    size_t unused = 0;
    return !run(deadline, unused, [this](auto done) {
      socket.async_wait(tcp::socket::wait_read, [done](error_code ec) mutable { done(ec, 0); });
    });
  }

  bool write(const std::string& head, std::string_view body) {
    // Head and body go out in one gathered write without being joined in memory. These are only
    // views, but run() does not return before the write has ended, so the caller's strings live
    // long enough.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
    // The time allowed grows with the size. If the minimum rate were 1000 bytes a second, 5000
    // bytes would get 5 seconds on top of WRITE_TIMEOUT.
    const auto allowed = limits::WRITE_TIMEOUT + std::chrono::seconds((head.size() + body.size()) /
                                                                      limits::BODY_MIN_BYTES_PER_SECOND);
    size_t written = 0;
    return !run(Clock::now() + allowed, written,
                [&](auto done) { asio::async_write(socket, pieces, std::move(done)); });
  }

  // After a refusal: stop sending and read what the client still sends for
  // a moment, so that closing does not reset the connection before the
  // client has read the reply.
  void linger() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[16 * 1024];
    const auto until = Clock::now() + std::chrono::seconds(1);
    size_t n = 0;
    // An end of stream or an error also ends the loop, so a client that closes promptly does not
    // cost the full second.
    while (Clock::now() < until &&
           !run(until, n, [&](auto done) { socket.async_read_some(asio::buffer(sink), std::move(done)); })) {
    }
  }

  // Errors are ignored because the peer may already be gone. A second close does no harm, which
  // matters when run_connection() closes a connection that evict() has closed before.
  void close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Set only while serve() runs on a connection's thread. It gives client_gone() the socket without
// an argument and is null on other threads.
thread_local Connection* current_connection = nullptr;

}  // namespace

// Owns the accept thread and counts the detached connection threads. While the accept thread runs,
// the acceptor and the retry timer are its own; the members declared after mutex_ are shared and
// touched only under that lock.
class LocalServer::Impl {
 public:
  explicit Impl(LocalServer& owner) : owner_(owner), config_(owner.config_) {}

  bool listen(int port, int& bound) {
    error_code ec;
    const auto address = asio::ip::make_address(config_.host, ec);
    if (ec) return false;
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return false;
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let a second program take a port in use;
    // exclusive use refuses it, as a plain bind does on POSIX.
    using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor_.set_option(exclusive_address_use(true), ec);
#else
    // Address reuse only: a second program must fail to bind a port in use.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(512, ec);
    if (ec) {
      acceptor_.close(ec);
      return false;
    }
    // Asked of the socket because port 0 lets the system choose, and screen_request() needs the
    // real number to check Host.
    bound = acceptor_.local_endpoint(ec).port();
    return !ec;
  }

  void start(size_t cap) {
    {
      std::lock_guard lock(mutex_);
      cap_ = cap;
      stopping_ = false;
    }
    size_t budget = config_.memory_budget;
    // A configured budget of 0 means a share of the machine's memory, or 4 GiB when its size comes
    // back as 0.
    if (budget == 0) {
      const size_t machine = server_os::physical_memory_bytes();
      budget = machine ? static_cast<size_t>(static_cast<double>(machine) * limits::MEMORY_BUDGET_SHARE)
                       : 4 * limits::GiB;
    }
    budget_.configure(budget, config_.front_end_reserve, config_.small_body);
    // Set before the thread starts, because the thread's own store of false has to come last. The
    // first accept must also be queued beforehand: run() returns at once on a loop without work.
    running_ = true;
    accept_next();
    thread_ = std::thread([this] {
      accept_io_.run();
      running_ = false;
    });
  }

  // Ends the accept loop first, so that no new connection can raise threads_, and then the
  // connections. It waits for running handlers without a time limit, and must not be called from
  // one: that handler's thread is among those it waits for.
  void stop() {
    if (thread_.joinable()) {
      // Posted so that the acceptor and timer are not used from two threads at once. Once both are
      // ended the loop has no work left, run() returns and the join completes.
      asio::post(accept_io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
      });
      thread_.join();
    } else {
      error_code ignored;
      acceptor_.close(ignored);  // bound, never served
    }
    running_ = false;
    std::unique_lock lock(mutex_);
    // From here enter() lets no connection start a new request, so one that has finished its
    // handler ends by itself when it tries to go idle.
    stopping_ = true;
    // Connections waiting for a request end now; those in a handler finish.
    for (Connection* connection : connections_) {
      if (connection->phase != Phase::handling) evict(*connection);
    }
    threads_done_.wait(lock, [this] { return threads_ == 0; });
    accept_io_.restart();
  }

  bool is_running() const { return running_; }

  size_t open_connections() const {
    std::lock_guard lock(mutex_);
    // An evicted connection stays listed until its thread leaves serve(), but its place is already
    // given away.
    return std::count_if(connections_.begin(), connections_.end(), [](const Connection* c) { return !c->evicted; });
  }

  MemoryBudget& budget() { return budget_; }

 private:
  void accept_next() {
    // The copy held by the accept handler keeps the connection alive until a client arrives. Its
    // socket belongs to the connection's own loop, not to accept_io_.
    auto connection = std::make_shared<Connection>();
    acceptor_.async_accept(connection->socket, [this, connection](error_code ec) {
      // stop() has closed the acceptor; returning without a new accept lets the loop run out.
      if (!acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors or memory for a moment: try again shortly, not in a spin.
        retry_timer_.expires_after(std::chrono::milliseconds(20));
        retry_timer_.async_wait([this](error_code waited) {
          if (!waited) accept_next();
        });
        return;
      }
      spawn(connection);
      accept_next();
    });
  }

  void spawn(const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread exists, so stop() cannot see zero while one is being started.
      // The catch below takes the count back when no thread could be made.
      ++threads_;
    }
    try {
      std::thread([this, connection] {
        run_connection(*connection);
        std::lock_guard lock(mutex_);
        --threads_;
        threads_done_.notify_all();  // under the lock: stop() may free us right after
      }).detach();
    } catch (const std::system_error&) {
      connection->close();
      std::lock_guard lock(mutex_);
      --threads_;
      threads_done_.notify_all();
    }
  }

  void run_connection(Connection& connection) {
    if (admit(connection)) {
      current_connection = &connection;
      serve(connection);
      current_connection = nullptr;
      // Taken off the list under the lock before the connection is destroyed. admit() and stop()
      // find connections only through this list, so they cannot post a close to one that is freed.
      std::lock_guard lock(mutex_);
      connections_.erase(std::find(connections_.begin(), connections_.end(), &connection));
    } else {
      static const std::string busy =
          "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: " +
          std::to_string(busy_body.size()) + "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" +
          std::string(busy_body);
      error_code ignored;
      // There is no deadline on this write, so it must not block: a client that does not read gets
      // only what the socket accepts at once.
      connection.socket.non_blocking(true, ignored);
      asio::write(connection.socket, asio::buffer(busy), ignored);
    }
    connection.close();
  }

  // Under the lock: the connection's own loop closes its socket.
  void evict(Connection& connection) {
    if (connection.evicted) return;
    // The mark counts at once for admit() and enter(). The close itself waits for the connection's
    // loop to run it, and there it ends the pending operation.
    connection.evicted = true;
    asio::post(connection.io, [&connection] { connection.close(); });
  }

  // False when the server is stopping, or when the cap is reached and every counted connection is
  // in a handler or has only just begun its body. A newcomer does not wait for its victim's socket
  // to close, since an evicted connection no longer counts.
  bool admit(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    size_t open = 0;
    Connection* oldest_waiting = nullptr;  // waiting for a request for a while
    Connection* young_waiting = nullptr;   // just connected: its request is likely on its way
    Connection* slowest_body = nullptr;
    double slowest_rate = 0;
    const auto now = Clock::now();
    for (Connection* other : connections_) {
      if (other->evicted) continue;
      ++open;
      // Measured from the start of the present phase, not from connecting: a kept connection that
      // has just gone idle is young again.
      const bool young = now - other->since < limits::YOUNG_CONNECTION_AGE;
      if (other->phase == Phase::idle || other->phase == Phase::headers) {
        // A reference to one of the two pointers, so a single comparison keeps the longest
        // connected of each kind.
        Connection*& slot = young ? young_waiting : oldest_waiting;
        if (!slot || other->admitted < slot->admitted) slot = other;
      } else if (other->phase == Phase::body && !young) {
        // The average over the whole body. After 10 seconds, a sender of 5000 bytes (500 a second)
        // is chosen over one of 50000 (5000 a second).
        const double seconds = std::chrono::duration<double>(now - other->body_since).count();
        const double rate = static_cast<double>(other->body_bytes.load()) / seconds;
        if (!slowest_body || rate < slowest_rate) {
          slowest_body = other;
          slowest_rate = rate;
        }
      }
    }
    if (open >= cap_) {
      // At the cap, the oldest connection waiting for a request makes room,
      // else the slowest body reader, and only then one that has just
      // connected: a flood of idle, slow or trickling sockets never locks a
      // new client out, and a handler at work is never cut.
      Connection* victim = oldest_waiting ? oldest_waiting : slowest_body ? slowest_body : young_waiting;
      if (!victim) return false;
      evict(*victim);
    }
    connections_.push_back(&connection);
    return true;
  }

  // false once the connection must end.
  bool enter(Connection& connection, Phase phase) {
    std::lock_guard lock(mutex_);
    // Runs under the same lock as evict(): a connection that has reached handling is passed over
    // by admit() and stop(), and one already evicted cannot get there. During a stop, a running
    // handler may return to handling but not begin another body read.
    if (connection.evicted || (stopping_ && phase != Phase::handling)) return false;
    connection.phase = phase;
    connection.since = Clock::now();
    if (phase == Phase::body) {
      connection.body_since = connection.since;
      connection.body_bytes = 0;
    }
    return true;
  }

  void serve(Connection& connection);
  bool serve_one(Connection& connection, http::request_parser<http::empty_body>& parser, bool last);
  bool read_body(Connection& connection, size_t length, const std::function<bool(std::string_view)>& sink);
  bool reply(Connection& connection, const Request& req, Response& res, bool close);

  LocalServer& owner_;
  const ServerConfig& config_;
  asio::io_context accept_io_;
  tcp::acceptor acceptor_{accept_io_};
  asio::steady_timer retry_timer_{accept_io_};
  std::thread thread_;
  std::atomic<bool> running_{false};
  MemoryBudget budget_;

  mutable std::mutex mutex_;
  std::condition_variable threads_done_;
  size_t threads_ = 0;
  size_t cap_ = limits::MAX_CONNECTIONS;
  std::vector<Connection*> connections_;
  bool stopping_ = false;
};

// Serves one request after another until the client leaves, a deadline passes, the connection is
// evicted or its number of requests is used up. Waiting and header reading have separate limits: a
// quiet client gets idle_timeout, but once it has begun a request the headers must be complete
// within header_deadline.
void LocalServer::Impl::serve(Connection& connection) {
  for (size_t served = 0; served < limits::MAX_REQUESTS_PER_CONNECTION; ++served) {
    if (!enter(connection, Phase::idle)) return;
    // A request sent early may already lie in the buffer. Waiting for the socket could then time
    // out although there is work to do.
    if (connection.buffer.size() == 0 && !connection.wait_readable(Clock::now() + config_.idle_timeout)) return;
    if (!enter(connection, Phase::headers)) return;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(limits::HEADER_BYTES);
    // Beast's default limit would turn large bodies away at this point. The limit that counts is
    // the route's, which serve_one() applies with a 413 of its own.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    size_t unused = 0;
    const error_code ec = connection.run(Clock::now() + config_.header_deadline, unused, [&](auto done) {
      http::async_read_header(connection.socket, connection.buffer, parser, std::move(done));
    });
    if (ec) {
      // Errors of Beast's HTTP category mean unreadable input and get a 400. Timeouts and network
      // errors belong to other categories, and the two exceptions named here mean that the client
      // left, so there is nobody to answer.
      if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return;  // gone, reset or too slow
      }
      Request req;
      Response res;
      const bool framing = ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding;
      send_json(res, Json{{"error", framing ? "잘못된 요청입니다 (중복된 헤더)." : "잘못된 요청입니다."}}, 400);
      reply(connection, req, res, true);
      connection.linger();
      return;
    }
    if (!serve_one(connection, parser, served + 1 == limits::MAX_REQUESTS_PER_CONNECTION)) return;
  }
}

// True once exactly length bytes have gone to sink in order; a length of 0 succeeds without
// calling it. False after an eviction, a stop, a missed deadline, a lost client or a sink that
// declined. The phase is left at body, so callers enter handling themselves.
bool LocalServer::Impl::read_body(Connection& connection, size_t length,
                                  const std::function<bool(std::string_view)>& sink) {
  if (!enter(connection, Phase::body)) return false;
  size_t left = length;
  // Bytes that came with the headers.
  if (left > 0 && connection.buffer.size() > 0) {
    // Takes no more than this body's share; bytes beyond it belong to the next request and stay in
    // the buffer.
    const size_t n = std::min(left, connection.buffer.size());
    const bool wanted = sink(std::string_view(static_cast<const char*>(connection.buffer.data().data()), n));
    connection.buffer.consume(n);
    left -= n;
    connection.body_bytes += n;
    if (!wanted) return false;
  }
  // A small piece first; a fast sender earns larger ones, so that a
  // thousand trickling connections hold no memory to speak of.
  std::string chunk(std::min<size_t>(64 * limits::KiB, std::max<size_t>(left, 1)), '\0');
  while (left > 0) {
    // Two limits apply together: READ_TIMEOUT for one silent stretch, and a total that starts at
    // body_grace and gains a second for every BODY_MIN_BYTES_PER_SECOND received. A client that
    // sends a byte now and then renews the first but soon runs into the second.
    const auto allowed = config_.body_grace + std::chrono::seconds(connection.body_bytes / limits::BODY_MIN_BYTES_PER_SECOND);
    const auto deadline = std::min(Clock::now() + limits::READ_TIMEOUT, connection.body_since + allowed);
    size_t n = 0;
    const size_t want = std::min(left, chunk.size());
    if (connection.run(deadline, n, [&](auto done) {
          connection.socket.async_read_some(asio::buffer(chunk.data(), want), std::move(done));
        })) {
      return false;
    }
    left -= n;
    connection.body_bytes += n;
    if (!sink(std::string_view(chunk.data(), n))) return false;
    // Only a read that filled the chunk enlarges it: 64 KiB becomes 256 KiB, and so on up to
    // BODY_CHUNK.
    if (n == chunk.size() && chunk.size() < limits::BODY_CHUNK) chunk.resize(std::min(chunk.size() * 4, limits::BODY_CHUNK));
  }
  return true;
}

bool LocalServer::Impl::reply(Connection& connection, const Request& req, Response& res, bool close) {
  if (res.status == -1) res.status = 200;
  // The headers that frame the message are decided here, whatever the handler set. Headers is a
  // multimap, so without the erasing, emplace() would add a second Content-Length beside the
  // handler's.
  Headers headers = res.headers;
  headers.erase("Connection");
  headers.erase("Content-Length");
  headers.erase("Keep-Alive");
  if (close) {
    headers.emplace("Connection", "close");
  } else {
    headers.emplace("Keep-Alive", "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.idle_timeout).count()) +
                                      ", max=" + std::to_string(limits::MAX_REQUESTS_PER_CONNECTION));
  }
  const bool head = req.method == "HEAD";
  if (head) headers.emplace("Accept-Ranges", "bytes");
  // For HEAD this is still the length of the body that a GET would get, though none is sent.
  headers.emplace("Content-Length", std::to_string(res.body.size()));
  std::string text = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return connection.write(text, head ? std::string_view() : std::string_view(res.body));
}

namespace {

// Turns whatever a handler threw into a JSON error: BadRequest becomes 400, and everything else
// 500 with a log entry. Something thrown that is not a std::exception keeps the general
// description.
void answer_failure(const Request& req, Response& res, std::exception_ptr failure) {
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
  // Headers set for the reply that failed, such as a caching rule, must not go out with the error.
  res.headers.clear();
  send_json(res, Json{{"error", description}}, status);
}

Request request_from(const http::request<http::empty_body>& message) {
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  req.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // Cut at the first '?' before decoding, so an encoded one stays in the path: "/a%3Fb?c=1" gives
  // the path "/a?b" and c = "1".
  const size_t query = req.target.find('?');
  req.path = decode_url(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos) parse_query(std::string_view(req.target).substr(query + 1), req.params);
  // Repeated fields stay separate entries, which the count of Host headers in screen_request()
  // depends on.
  for (const auto& field : message) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  return req;
}

// HTTP/1.1 keeps the connection unless asked to close it; HTTP/1.0 closes it unless asked to keep
// it.
bool wants_close(const Request& req) {
  const std::string connection = req.get_header_value("Connection");
  if (has_token(connection, "close")) return true;
  return req.version == "HTTP/1.0" && !has_token(connection, "keep-alive");
}

}  // namespace

// Answers one request whose headers are parsed; true means the connection can take another.
// Whatever can be refused from the headers alone is refused before the body is read: origin,
// route, size and memory, in that order. Such a refusal closes the connection if a body may be
// left unread.
bool LocalServer::Impl::serve_one(Connection& connection, http::request_parser<http::empty_body>& parser, bool last) {
  Request req = request_from(parser.get());
  error_code ignored;
  const tcp::endpoint remote = connection.socket.remote_endpoint(ignored);
  req.remote_addr = remote.address().to_string(ignored);
  req.remote_port = remote.port();
  req.local_port = connection.socket.local_endpoint(ignored).port();
  Response res;
  bool close = last || wants_close(req);
  // No Content-Length means no body, because screen_request() turns away requests that use
  // Transfer-Encoding instead.
  const size_t length = static_cast<size_t>(parser.content_length().value_or(0));

  if (!owner_.screen_request(req, res)) {
    // Refused before its body was read: the rest of it must not be taken
    // for the next request on this connection.
    reply(connection, req, res, true);
    connection.linger();
    return false;
  }
  const Route* route = owner_.find_route(req);
  if (!route) {
    // fill_error_body() makes this a 405 if the path exists under another method. Without a body
    // nothing is left on the wire, so the connection may then be kept.
    res.status = 404;
    owner_.fill_error_body(req, res, 0);
    reply(connection, req, res, close || length > 0);
    if (length > 0) connection.linger();
    return !close && length == 0;
  }
  if (length > route->body_limit) {
    res.status = 413;
    owner_.fill_error_body(req, res, route->body_limit);
    reply(connection, req, res, true);
    connection.linger();
    return false;
  }
  // Optional so that it can be ended before the reply is written, earlier than its scope.
  std::optional<Reservation> reservation;
  reservation.emplace(budget_, length);
  if (!*reservation) {
    send_json(res, Json{{"error", std::string(no_memory_message)}}, 503);
    reply(connection, req, res, true);
    connection.linger();
    return false;
  }

  if (route->streaming) {
    // An empty body counts as read, so the connection can be kept even if the handler never calls
    // the reader.
    bool consumed = length == 0;
    bool reading_failed = false;
    const auto read_raw = [&](const ContentReceiver& receiver) {
      // A body can be read only once. A later call returns false, except for an empty body, where
      // every call succeeds without reaching the receiver.
      if (consumed || reading_failed) return !reading_failed && length == 0;
      consumed = true;
      const bool ok = read_body(connection, length,
                                [&](std::string_view piece) { return receiver(piece.data(), piece.size()); });
      // Back to handling, or the connection could be evicted while the handler works on what it
      // has read.
      enter(connection, Phase::handling);
      if (!ok) reading_failed = true;
      return ok;
    };
    const ContentReader reader(
        [&](ContentReceiver receiver) { return read_raw(receiver); },
        [&](FormPartReceiver on_part, ContentReceiver on_data) {
          const auto boundary = multipart_boundary(req.get_header_value("Content-Type"));
          if (!boundary) {
            // Read and dropped, so that the next request starts at the right byte; the handler
            // still gets false.
            read_raw([](const char*, size_t) { return true; });
            return false;
          }
          MultipartParser form(*boundary);
          const bool ok = read_raw(
              [&](const char* data, size_t n) { return form.feed(std::string_view(data, n), on_part, on_data); });
          // Both must hold: all the bytes arrived, and the parser reports the form as finished.
          return ok && form.finished();
        });
    // From here neither admit() nor stop() ends the connection, except while the handler is
    // reading the body.
    if (!enter(connection, Phase::handling)) return false;
    try {
      route->streaming(req, res, reader);
    } catch (...) {
      answer_failure(req, res, std::current_exception());
    }
    // A body left unread (or half read) cannot be told from the next request.
    if (!consumed || reading_failed) close = true;
  } else {
    // At most BODY_CHUNK up front, so a client that declares a large body and sends little does
    // not cause an allocation of the declared size.
    req.body.reserve(std::min(length, limits::BODY_CHUNK));
    // A failed read gets no reply, as the client is gone, too slow or evicted.
    if (!read_body(connection, length, [&](std::string_view piece) {
          req.body.append(piece);
          return true;
        })) {
      return false;
    }
    if (!enter(connection, Phase::handling)) return false;
    bool form_ok = true;
    if (req.is_multipart_form_data()) {
      const auto boundary = multipart_boundary(req.get_header_value("Content-Type"));
      // The part being filled. Elements of a multimap do not move when others are added, so the
      // pointer stays valid. It is null at first, so the parser has to announce a part before it
      // passes any data.
      FormPart* current = nullptr;
      // Without a boundary the parser is built but never fed, because form_ok tests the boundary
      // first.
      MultipartParser form(boundary.value_or(""));
      form_ok = boundary && form.feed(req.body,
                                      [&](const FormPart& part) {
                                        current = &req.files.emplace(part.name, part)->second;
                                        return true;
                                      },
                                      [&](const char* data, size_t n) {
                                        current->content.append(data, n);
                                        return true;
                                      }) &&
                form.finished();
    } else if (ascii_lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
      // Adds to the parameters of the query. For a name in both, index 0 is the query's value and
      // the form's comes after it.
      parse_query(req.body, req.params);
    }
    if (!form_ok) {
      res.status = 400;
    } else {
      try {
        route->handler(req, res);
      } catch (...) {
        answer_failure(req, res, std::current_exception());
      }
    }
  }
  // The body is done with: its share of the budget is free before the reply is written.
  std::string().swap(req.body);
  req.files.clear();
  // Only after both copies of the body are gone, or the budget would hand out memory that is still
  // in use.
  reservation.reset();
  if (res.status == -1) res.status = 200;
  // A handler may set just an error status; the message is filled in here.
  if (res.status >= 400) owner_.fill_error_body(req, res, route->body_limit);
  if (!reply(connection, req, res, close)) return false;
  if (close) connection.linger();
  return !close;
}

// These routes are registered first and find_route() takes the first match, so a later route for
// the same address does not replace them.
LocalServer::LocalServer(ServerConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>(*this)) {
  get("/", [this](const Request&, Response& res) { serve_template("index.html", res); });
  get("/ref_guide", [this](const Request&, Response& res) { serve_template("ref_guide.html", res); });
  get("/static/(.*)", [this](const Request& req, Response& res) { serve_static(req, res); });
}

LocalServer::~LocalServer() { stop(); }

// The callers below set either handler or streaming, and serve_one() tests streaming to choose. A
// pattern that is no valid regular expression throws std::regex_error here.
void LocalServer::add(const std::string& method, const std::string& pattern, size_t body_limit, Handler handler,
                      StreamingHandler streaming) {
  routes_.push_back({method, std::regex(pattern), body_limit, std::move(handler), std::move(streaming)});
}

void LocalServer::get(const std::string& pattern, Handler handler) {
  add("GET", pattern, limits::NO_BODY, std::move(handler), nullptr);
}

void LocalServer::post(const std::string& pattern, size_t body_limit, Handler handler) {
  add("POST", pattern, body_limit, std::move(handler), nullptr);
}

void LocalServer::post_streaming(const std::string& pattern, size_t body_limit, StreamingHandler handler) {
  add("POST", pattern, body_limit, nullptr, std::move(handler));
}

void LocalServer::get_and_post(const std::string& pattern, size_t body_limit, Handler handler) {
  // Copied here and moved only in the next call; in the other order GET would be left with an
  // emptied handler.
  add("GET", pattern, limits::NO_BODY, handler, nullptr);
  post(pattern, body_limit, std::move(handler));
}

const LocalServer::Route* LocalServer::find_route(Request& req) const {
  // HEAD is answered as GET without its body.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& route : routes_) {
    if (route.method == method && std::regex_match(req.path, req.matches, route.pattern)) return &route;
  }
  return nullptr;
}

// Tells a wrong method from an unknown address: a GET for a path registered only for POST gives
// true.
bool LocalServer::other_method_matches(const Request& req) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
    return route.method != req.method && std::regex_match(req.path, route.pattern);
  });
}

// Takes the port without serving yet, so that a port in use is known early. Once bound, another
// call just returns true; after a failure bound_port_ is -1 and a new attempt is possible.
bool LocalServer::bind() {
  if (impl_->is_running() || bound_port_ > 0) return true;
  int bound = -1;
  if (!impl_->listen(config_.port, bound) || bound <= 0) {
    log_error("서버를 시작할 수 없습니다 (" + config_.host + ":" + std::to_string(config_.port) +
              "): 포트를 사용할 수 없습니다");
    bound_port_ = -1;
    return false;
  }
  bound_port_ = bound;
  return true;
}

// Needs a successful bind() first, also because screen_request() builds the accepted hosts from
// bound_port_. Does nothing while already running.
void LocalServer::serve() {
  if (bound_port_ <= 0 || impl_->is_running()) return;
  // Without a configured maximum, a quarter of this count goes to connections: 4096 gives 1024,
  // which is then clamped between the two limits. A configured maximum is used as it stands.
  const size_t open_files = server_os::raise_open_file_limit();
  // Leave most descriptors to files, PDF helpers and model connections.
  impl_->start(config_.max_connections ? config_.max_connections
                                       : std::clamp(open_files / 4, limits::MIN_CONNECTIONS, limits::MAX_CONNECTIONS));
}

bool LocalServer::start() {
  if (!bind()) return false;
  serve();
  return true;
}

void LocalServer::stop() {
  if (impl_) impl_->stop();
}

bool LocalServer::is_running() const { return impl_->is_running(); }
size_t LocalServer::open_connections() const { return impl_->open_connections(); }
size_t LocalServer::reserved_body_bytes() const { return impl_->budget().used(); }
size_t LocalServer::memory_budget() const { return impl_->budget().total(); }

// Judges a request by its headers alone. On false, res already holds the refusal, and the caller
// must close the connection because the body is unread.
bool LocalServer::screen_request(const Request& req, Response& res) const {
  const std::string port = std::to_string(bound_port_);
  const std::string own_origins[] = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  const auto is_own_origin = [&](const std::string& origin) {
    return std::find(std::begin(own_origins), std::end(own_origins), origin) != std::end(own_origins);
  };
  // Framing must mean one thing: a second Host could pass our check while a
  // proxy or the handler reads the other. (The parser refuses differing lengths.)
  if (req.get_header_value_count("Host") > 1) {
    send_json(res, Json{{"error", "잘못된 요청입니다 (중복된 헤더)."}}, 400);
    return false;
  }
  // DNS rebinding: a foreign name that resolves to 127.0.0.1 must not reach us.
  const std::string host = ascii_lower(req.get_header_value("Host"));
  // A missing Host reads as an empty string and is refused as well.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    send_json(res, Json{{"error", "허용되지 않은 호스트입니다."}}, 403);
    return false;
  }
  // Any web page can post to loopback; only our own pages may use the API.
  // A form or a plain-text fetch may come without Origin, yet its Referer or
  // Sec-Fetch-Site still names the page that sent it.
  const bool api = req.path.rfind("/api/", 0) == 0;
  // These three methods are taken to change nothing. The API test above uses the decoded path that
  // find_route() matches, so "/%61pi/x" counts as API too.
  const bool changes_state = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  // A missing Origin is not foreign, but "null" is, which browsers send for a page with an opaque
  // origin.
  const bool foreign_origin = req.has_header("Origin") && !is_own_origin(ascii_lower(req.get_header_value("Origin")));
  const bool foreign_referer = req.has_header("Referer") && !is_own_origin(origin_of(req.get_header_value("Referer")));
  const std::string fetch_site = ascii_lower(req.get_header_value("Sec-Fetch-Site"));
  // "none" means that the user opened the address directly, for example from a bookmark.
  const bool foreign_fetch = req.has_header("Sec-Fetch-Site") && fetch_site != "same-origin" && fetch_site != "none";
  // A link on another site may open "/": a GET outside the API passes despite its foreign Referer.
  // The same GET to an "/api/" path is refused, and so is a POST to any path.
  if ((api && foreign_origin) || ((api || changes_state) && (foreign_referer || foreign_fetch))) {
    send_json(res, Json{{"error", "허용되지 않은 출처의 요청입니다."}}, 403);
    return false;
  }
  // A body's size must be known at the headers to be weighed there.
  if (req.has_header("Transfer-Encoding")) {
    send_json(res, Json{{"error", "요청 본문의 길이(Content-Length)가 필요합니다."}}, 411);
    return false;
  }
  return true;
}

void LocalServer::fill_error_body(const Request& req, Response& res, size_t body_limit) const {
  if (!res.body.empty()) return;  // a handler's own error reply stays as it is
  // Comes before the switch, so that the message fits the final status.
  if (res.status == 404 && other_method_matches(req)) res.status = 405;
  std::string message;
  switch (res.status) {
    case 404: message = "요청한 주소를 찾을 수 없습니다."; break;
    case 405: message = "허용되지 않는 요청 방식입니다."; break;
    case 413: message = "요청 본문이 너무 큽니다 (최대 " + size_text(body_limit) + ")."; break;
    case 400: message = "잘못된 요청입니다."; break;
    default: message = "요청을 처리할 수 없습니다 (HTTP " + std::to_string(res.status) + ").";
  }
  // Replaces the body, status and Content-Type only; a Content-Range set with a 416 still goes
  // out.
  send_json(res, Json{{"error", message}}, res.status);
}

// The name comes from the constructor's routes, not from the request. QFile opens Qt resource
// paths as well as files, so template_dir may be either.
void LocalServer::serve_template(const std::string& name, Response& res) const {
  QFile file(QString::fromStdString(config_.template_dir + "/" + name));
  if (!file.open(QIODevice::ReadOnly)) {
    send_json(res, Json{{"error", "페이지를 찾을 수 없습니다: " + name}}, 404);
    return;
  }
  const QByteArray bytes = file.readAll();
  res.set_content(bytes.toStdString(), "text/html; charset=utf-8");
  // The browser may store the page but must ask before using it. No validator is sent, so each
  // request gets the whole page.
  res.set_header("Cache-Control", "no-cache");
}

namespace {

// Nanoseconds since the epoch of a file's last change.
long long modified_nanoseconds(fs::file_time_type time) {
  // The file clock may count from an epoch of its own; to_sys() converts to Unix time, which
  // Last-Modified needs.
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
}

// Validators of a file: a reload revalidates every page image and answers 304
// instead of downloading it again. Size and modification time change with
// every rewrite (a page image is only ever replaced whole, by a rename).
std::string entity_tag(uintmax_t size, long long modified_ns) {
  // Two numbers of up to 16 hex digits, a dash, two quotes and the terminator need 36 characters
  // at most. Size 255 and time 4096 give "ff-1000"; the quotes are part of the tag, as in the
  // header it is compared with.
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(modified_ns));
  return tag;
}

std::string http_date(time_t when) {
  struct tm parts {};
  ::gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Accepts this one format up to its last character. Anything else gives no date, and the file is
// then sent in full. timegm() reads the fields as UTC, where mktime() would apply the local time
// zone.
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
    // Splitting at commas is enough, because entity_tag() puts none inside a tag.
    std::string item = header.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.rfind("W/", 0) == 0) item.erase(0, 2);
    if (item == "*" || item == tag) return true;
    start = end + 1;
  }
  return false;
}

std::optional<size_t> decimal(std::string_view text) {
  // 19 digits reach at most 9999999999999999999, below the 64-bit limit of about 1.8e19, so
  // stoull() cannot throw for overflow.
  if (text.empty() || text.size() > 19 || !is_decimal_digits(text)) return std::nullopt;
  return static_cast<size_t>(std::stoull(std::string(text)));
}

}  // namespace

// No value means that the header is ignored and the whole file is sent; unsatisfiable leads to a
// 416. For 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999 and "bytes=-200"
// gives 800 to 999, while "bytes=1000-" is unsatisfiable and "bytes=5-2" is ignored.
std::optional<ByteRange> requested_range(const std::string& header, size_t size) {
  std::string value = header;
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  if (ascii_lower(value.substr(0, 6)) != "bytes=") return std::nullopt;
  const std::string byte_range = value.substr(6);
  // One range only: several would each carry a copy of their bytes, and the
  // whole file is the one answer that never costs more than the file.
  if (byte_range.find(',') != std::string::npos) return std::nullopt;
  const size_t dash = byte_range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto first = decimal(std::string_view(byte_range).substr(0, dash));
  const auto last = decimal(std::string_view(byte_range).substr(dash + 1));
  ByteRange range;
  if (!first) {
    if (!last || *last == 0) return std::nullopt;  // "-0" or nonsense: the whole file
    // An empty file has no last byte, and size - 1 below would wrap.
    if (size == 0) return ByteRange{0, 0, true};
    // A suffix longer than the file covers all of it: the last 5000 of 1000 bytes are 0 to 999.
    range.first = size - std::min(*last, size);
    range.last = size - 1;
    return range;
  }
  if (last && *last < *first) return std::nullopt;
  // Catches an empty file too, so size - 1 below cannot wrap.
  if (*first >= size) return ByteRange{0, 0, true};
  range.first = *first;
  range.last = last ? std::min(*last, size - 1) : size - 1;
  return range;
}

// Sends a file from below static_dir. The validators are set before the test for 304, so that a
// 304 carries them, and Range is looked at only afterwards: an unchanged file answers 304 even to
// a range request. Failures set just a status, and serve_one() adds the message.
void LocalServer::serve_static(const Request& req, Response& res) const {
  const auto file = contained_file(config_.static_dir, req.matches[1].str());
  if (!file) {
    res.status = 404;
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::error_code ec;
  const uintmax_t size = fs::file_size(*file, ec);
  // Asked only if the size could be read; a second successful call would clear the first one's
  // error.
  const fs::file_time_type changed = ec ? fs::file_time_type() : fs::last_write_time(*file, ec);
  if (!in || ec) {
    res.status = 404;
    return;
  }
  const long long modified_ns = modified_nanoseconds(changed);
  const time_t modified_seconds = static_cast<time_t>(modified_ns / 1'000'000'000);
  const std::string tag = entity_tag(size, modified_ns);
  // Revalidated on every use, so a page image replaced under its name is never shown stale.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", tag);
  res.set_header("Last-Modified", http_date(modified_seconds));
  bool unchanged = false;
  // When present, the tag decides alone: a tag that does not match is not overruled by the coarser
  // date.
  if (req.has_header("If-None-Match")) {
    unchanged = tag_listed(req.get_header_value("If-None-Match"), tag);
  } else if (req.has_header("If-Modified-Since")) {
    // The date has whole seconds only: a file replaced within the second
    // named would look unchanged, so only a file wholly older than that
    // second counts as unchanged.
    const auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
    // For a file changed during second 100, a date of 100 sends the file again and 101 gives a
    // 304.
    unchanged = since && modified_seconds < *since;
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
  std::string content = bytes.str();
  // Measured on the bytes actually read, so a range cannot reach past the end of content.
  const auto range = req.has_header("Range") ? requested_range(req.get_header_value("Range"), content.size())
                                             : std::nullopt;
  if (range && range->unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
    return;
  }
  if (range) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                        std::to_string(content.size()));
    // Both ends are included, hence the + 1: 0 to 99 is 100 bytes.
    content = content.substr(range->first, range->last - range->first + 1);
  }
  res.set_content(std::move(content), content_type_for(*file));
}

// Maps the path of a request to a regular file below root, or to nothing. The text is checked
// first, then the path with its links resolved. The resolved path is returned, so the caller opens
// the one that was checked.
std::optional<fs::path> contained_file(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  // A backslash separates directories on Windows, and a NUL would cut the name short in system
  // calls.
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  // Runs once more at the very end, so a trailing slash yields an empty segment: "a/" is refused,
  // just like "/a" and "a//b".
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Fails for a file that does not exist, so a missing file ends here.
  const fs::path real_file = fs::canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // Symbolic links are followed, so the resolved path must still lie below the root.
  const auto [root_end, file_it] = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  // Compared by path component and not by character, so "/srv/static2/x" does not count as below
  // "/srv/static". The file must have a component left over, which rules out the root itself.
  if (root_end != real_root.end() || file_it == real_file.end()) return std::nullopt;
  if (!fs::is_regular_file(real_file, ec)) return std::nullopt;
  return real_file;
}

// Goes by the extension alone, in either letter case, so "A.PNG" is an image/png. An unlisted or
// missing extension gives the general binary type.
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

void send_json(Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(dump_compact(body), "application/json; charset=utf-8");
}

BadRequest unreadable_json(const JsonReadError& error) {
  return BadRequest(std::string("요청 본문이 올바른 JSON이 아닙니다: ") + error.what());
}

// If the handler lets the BadRequest pass, answer_failure() turns it into a 400 with this message.
Json parse_json_body(const Request& req) {
  try {
    return read_json(req.body);
  } catch (const JsonReadError& error) {
    throw unreadable_json(error);
  }
}

// Lets a handler find out during long work that its client has left. On a thread that serves no
// connection the answer is false.
bool client_gone() {
  if (!current_connection) return false;
  // The handler's own thread owns the socket; a peek that never blocks.
  tcp::socket& socket = current_connection->socket;
  if (!socket.is_open()) return true;
  error_code ec;
  // The socket stays non-blocking afterwards. The reply and later reads use asynchronous
  // operations, which work in either mode.
  socket.non_blocking(true, ec);
  char byte;
  // Peeking leaves the byte in the socket, where the next request, if sent early, must still be
  // found.
  const size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return true;  // end of stream or reset
  return n == 0;
}

bool declares_json(const Request& req) {
  const std::string type = ascii_lower(req.get_header_value("Content-Type"));
  // Compares the start only, so "application/json; charset=utf-8" counts too.
  return type.rfind("application/json", 0) == 0;
}

}  // namespace quillfen
