#include "platform/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/posix/native.h"

extern char** environ;

namespace quillfen::platform {

namespace {
// Where a helper finds the shared memory: the first descriptor after stderr.
constexpr int SHARED_FD = 3;
}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) : native_(std::make_unique<Native>()) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  if (options.shared) posix_spawn_file_actions_adddup2(&actions, options.shared->native().fd, SHARED_FD);
  const std::string program = options.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    throw std::runtime_error(std::strerror(failed));
  }
  native_->pid = pid;
  native_->channel = ends[0];
}

ChildProcess::~ChildProcess() {
  if (!native_->waited) {
    kill();
    wait();
  }
  if (native_->channel >= 0) ::close(native_->channel);
}

ProcessId ChildProcess::id() const { return native_->pid; }

bool ChildProcess::send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a dead helper must not take the program down with SIGPIPE.
    const ssize_t n = ::send(native_->channel, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

long ChildProcess::receive(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(native_->channel, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return long(n);
  }
}

bool ChildProcess::limit_file_size(std::uint64_t bytes) {
  const rlimit limit{bytes, bytes};
  return ::prlimit(native_->pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

void ChildProcess::kill() {
  if (!native_->waited) ::kill(native_->pid, SIGKILL);
}

ExitStatus ChildProcess::wait() {
  if (native_->waited) return native_->status;
  int status = 0;
  while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  native_->waited = true;
  native_->status = WIFSIGNALED(status) ? ExitStatus{true, WTERMSIG(status)} : ExitStatus{false, WEXITSTATUS(status)};
  return native_->status;
}

bool ChildProcess::waited() const { return native_->waited; }

int wait_for_input(std::span<ChildProcess* const> children, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  for (ChildProcess* child : children) fds.push_back({child->native().channel, POLLIN, 0});
  ready.assign(children.size(), false);
  const int count = ::poll(fds.data(), fds.size(), int(timeout.count()));
  if (count < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return count;
}

}  // namespace quillfen::platform
