/*
 * Gives tests real resources: temporary folders, whole-file reads and writes, captured log lines,
 * and clients for a loopback server. Failed folder and file setup throws, while RawSocket reports
 * trouble through its return values and connected(). Captured lines sit in one process-wide vector
 * under a mutex, because the log sink is a plain function with no object behind it.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/log.h"

namespace quillfen::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quillfen-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // The iterator opens a folder when it is advanced, so the rights added here come in time for
    // the step inside.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::mutex capture_mutex;
std::vector<std::string> captured;
void capture_line(std::string_view line) {
  std::lock_guard lock(capture_mutex);
  captured.emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard lock(capture_mutex);
    // Emptied before the sink is set, so lines from an earlier capture do not show up in this one.
    captured.clear();
  }
  set_log_sink(&capture_line);
}

LogCapture::~LogCapture() { set_log_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(capture_mutex);
  // The copy is made under the lock, so callers can search it while other threads still log.
  return captured;
}

bool LogCapture::contains(const std::string& fragment) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

fs::path source_dir() {
  if (const char* dir = std::getenv("QUILLFEN_SOURCE_DIR")) return dir;
  return QUILLFEN_SOURCE_DIR;
}

fs::path build_dir() {
  if (const char* dir = std::getenv("QUILLFEN_BUILD_DIR")) return dir;
  return fs::current_path();
}

std::unique_ptr<httplib::Client> local_client(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5);
  client->set_read_timeout(120);
  return client;
}

RawSocket::RawSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawSocket::~RawSocket() { close(); }

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks the socket closed, so the destructor after an explicit close() does not close a
  // number the system may have reused.
  fd_ = -1;
}

bool RawSocket::send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // send may accept part of the bytes, so the loop resumes at sent. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawSocket::read_all(int timeout_ms) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    // The timeout restarts with each wait: a server sending one byte every 9 s keeps a 10 s read
    // going. Timeout, error and end of stream all return what has arrived.
    if (::poll(&entry, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

bool RawSocket::closed_by_server(int timeout_ms) {
  // A fixed deadline, unlike read_all: with 300 of 1000 ms used, the next poll gets at most 700,
  // so a server that keeps sending cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;  // a reply before the close is read past
  }
}

std::string raw_exchange(int port, const std::string& request) {
  RawSocket socket(port);
  // A failed connection or send gives an empty text, just as a server closing without a reply
  // does.
  if (!socket.connected() || !socket.send(request)) return {};
  return socket.read_all();
}

}  // namespace quillfen::testing
