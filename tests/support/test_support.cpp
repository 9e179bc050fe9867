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

std::unique_ptr<httplib::Client> local_client(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5);
  client->set_read_timeout(120);
  return client;
}

// A failed connection does not throw: the descriptor ends up as -1, so callers must ask
// connected() before they send.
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
  fd_ = -1;
}

// The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a vanished peer a
// false result instead of a SIGPIPE that would end the test process.
bool RawSocket::send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawSocket::read_all(int timeout_ms) {
  std::string reply;
  read_into(reply, timeout_ms);
  return reply;
}

void RawSocket::read_into(std::string& reply, int timeout_ms) {
  char buffer[1 << 16];
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
}

bool RawSocket::closed_by_server(int timeout_ms) {
  // The deadline is fixed once, so a server that keeps sending cannot prolong the wait; in
  // read_into the timeout starts again with each chunk.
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
  if (!socket.connected() || !socket.send(request)) return {};
  return socket.read_all();
}

}  // namespace quillfen::testing
