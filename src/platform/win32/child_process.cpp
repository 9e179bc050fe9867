/*
 * Runs a helper process joined to this one by a duplex named pipe, which the child gets as both
 * its standard input and output. The constructor sets up pipe, inheritable handles and job before
 * it starts the child suspended, then puts it in the job and lets it run. Reading is overlapped:
 * at most one read per child is in flight, into a buffer in Native, and its flags carry the result
 * between wait_for_input and receive. Sending waits for each write to finish.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/win32/native.h"
#include "platform/win32/wide.h"

namespace quillfen::platform {

namespace {

// One argument quoted so that the child's CommandLineToArgvW gives it back.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    // Backslashes are special only before a quote. A run of n is doubled before the closing quote,
    // becomes 2n+1 before a quote inside the argument, and stays as it is elsewhere: one backslash
    // and a quote come out as three backslashes and a quote.
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += argument[i];
  }
  line += L'"';
}

std::runtime_error failure(const char* what) { return std::runtime_error(win32::last_error(what)); }

// Closes this process's copies on every way out of the constructor, throws included. The child's
// pipe end must not stay open here, or the pipe would not break when the child exits and reads
// would wait on.
struct Handle {
  HANDLE value = nullptr;
  ~Handle() {
    if (value && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
};

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) : native_(std::make_unique<Native>()) {
  static std::atomic<unsigned> counter{0};
  // Process id, counter and tick count keep names apart, and FILE_FLAG_FIRST_PIPE_INSTANCE makes
  // creation fail if the name is already taken.
  const std::wstring pipe_name = L"\\\\.\\pipe\\quillfen-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  native_->channel = ::CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0, nullptr);
  if (native_->channel == INVALID_HANDLE_VALUE) throw failure("pipe");
  // Manual reset, because the event is looked at twice: by the wait on several children and again
  // by GetOverlappedResult. An auto-reset event would be cleared by the first.
  native_->read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!native_->read.hEvent) throw failure("event");

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, so the child can use plain blocking reads and writes on
  // it.
  Handle child_end{::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0,
                                 nullptr)};
  if (child_end.value == INVALID_HANDLE_VALUE) throw failure("pipe");
  std::vector<HANDLE> handed{child_end.value};

  // A handle that can only map the memory for reading: the child cannot
  // change the document even by mistake.
  Handle shared_view;
  if (options.shared) {
    if (!::DuplicateHandle(::GetCurrentProcess(), options.shared->native().mapping, ::GetCurrentProcess(),
                           &shared_view.value, FILE_MAP_READ, TRUE, 0)) {
      throw failure("shared memory");
    }
    handed.push_back(shared_view.value);
  }
  Handle error_out;
  // A program without a console may have no error stream; then nothing is added to the list and
  // the child's error handle stays null.
  const HANDLE own_error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (own_error && own_error != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own_error, ::GetCurrentProcess(), &error_out.value, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    handed.push_back(error_out.value);
  }

  // This first call is expected to fail; it just reports how many bytes the list needs.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_bytes(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) throw failure("attributes");
  // Declared after list_bytes, so the list is deleted before its storage goes. The list keeps a
  // pointer to the handles in `handed`, not a copy, so that vector must stay unchanged until the
  // child is created.
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } list_guard{list};
  // Only these handles reach the child, whatever else is inheritable.
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                   handed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    throw failure("attributes");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_end.value;
  startup.StartupInfo.hStdOutput = child_end.value;
  startup.StartupInfo.hStdError = error_out.value;
  startup.lpAttributeList = list;

  const std::wstring program = options.program.wstring();
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& argument : options.arguments) {
    line += L' ';
    append_quoted(line, win32::wide(argument));
  }

  // A job of its own per child: closing it (here, or by the system when the
  // program ends however it ends) kills the child.
  native_->job = ::CreateJobObjectW(nullptr, nullptr);
  if (!native_->job) throw failure("job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Zero means no memory bound; otherwise the bound applies to the process's committed memory.
  if (options.memory_limit) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = SIZE_T(options.memory_limit);
  }
  if (!::SetInformationJobObject(native_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw failure("job");
  }

  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must be
  // TRUE for the handle list to take effect.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
    throw failure("CreateProcessW");
  }
  native_->process = started.hProcess;
  native_->id = started.dwProcessId;
  // In the job before its first instruction, so it never runs outside it.
  if (!::AssignProcessToJobObject(native_->job, started.hProcess)) {
    // Taken first, since the clean-up calls below can overwrite the system's last error.
    const std::runtime_error error = failure("job");
    ::TerminateProcess(started.hProcess, 1);
    ::CloseHandle(started.hThread);
    native_->waited = true;
    throw error;
  }
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  // An inherited handle has the same number in the child, so sending the number is enough: handle
  // 412 with 9000 bytes goes out as "412 9000" and a newline.
  if (options.shared) {
    // The child learns which handle it was given, and how much of it holds
    // the document, before anything else on its channel.
    const std::string header = std::to_string(reinterpret_cast<std::uintptr_t>(shared_view.value)) + " " +
                               std::to_string(options.shared->size()) + "\n";
    if (!send(header)) throw std::runtime_error("helper ended at once");
  }
}

ChildProcess::~ChildProcess() {
  if (native_->process && !native_->waited) {
    kill();
    wait();
  }
  // The pending read writes into our buffer: it must be over before that goes.
  if (native_->read_pending) {
    DWORD ignored = 0;
    ::CancelIoEx(native_->channel, &native_->read);
    ::GetOverlappedResult(native_->channel, &native_->read, &ignored, TRUE);
  }
}

ProcessId ChildProcess::id() const { return ProcessId(native_->id); }

// Blocks until the child's pipe has taken everything. Waiting for each write keeps `write` and the
// caller's bytes alive for as long as the system uses them.
bool ChildProcess::send(std::string_view bytes) {
  OVERLAPPED write{};
  write.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!write.hEvent) return false;
  bool ok = true;
  for (size_t sent = 0; ok && sent < bytes.size();) {
    DWORD put = 0;
    ::ResetEvent(write.hEvent);
    if (!::WriteFile(native_->channel, bytes.data() + sent, DWORD(bytes.size() - sent), nullptr, &write) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      ok = false;
    } else {
      ok = ::GetOverlappedResult(native_->channel, &write, &put, TRUE) && put > 0;
    }
    sent += put;
  }
  ::CloseHandle(write.hEvent);
  return ok;
}

namespace {

// Starts the pending read when none is running; notes an immediate result.
void start_read(ChildProcess::Native& child) {
  // Unconsumed bytes still sit in child.buffer while read_done is set, so a new read then would
  // overwrite them; after the end there is nothing more to ask for.
  if (child.read_pending || child.read_done || child.read_ended) return;
  ::ResetEvent(child.read.hEvent);
  DWORD got = 0;
  if (::ReadFile(child.channel, child.buffer, sizeof child.buffer, nullptr, &child.read)) {
    ::GetOverlappedResult(child.channel, &child.read, &got, FALSE);
    child.read_done = true;
    child.read_bytes = got;
    return;
  }
  if (::GetLastError() == ERROR_IO_PENDING) {
    child.read_pending = true;
  } else {
    child.read_ended = true;
  }
}

// Settles the pending read. With `block` it waits for the outcome; without, an unfinished read
// stays pending for a later call.
void finish_read(ChildProcess::Native& child, bool block) {
  if (!child.read_pending) return;
  DWORD got = 0;
  if (::GetOverlappedResult(child.channel, &child.read, &got, block ? TRUE : FALSE)) {
    child.read_pending = false;
    child.read_done = true;
    child.read_bytes = got;
  } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
    child.read_pending = false;
    child.read_ended = true;  // the child closed its end, or the pipe broke
  }
}

}  // namespace

// Waits for data and hands out at most `size` bytes, moving the rest to the front for the next
// call: 10 bytes read with room for 4 come out as 4, 4 and 2. Returns 0 once the stream has ended.
long ChildProcess::receive(char* buffer, std::size_t size) {
  Native& child = *native_;
  start_read(child);
  finish_read(child, true);
  if (child.read_done) {
    const size_t take = std::min<size_t>(size, child.read_bytes);
    std::memcpy(buffer, child.buffer, take);
    std::memmove(child.buffer, child.buffer + take, child.read_bytes - take);
    child.read_bytes -= DWORD(take);
    if (child.read_bytes == 0) child.read_done = false;
    // A zero-byte message is not the end of the stream; read again.
    return take == 0 ? receive(buffer, size) : long(take);
  }
  return 0;
}

bool ChildProcess::limit_file_size(std::uint64_t) { return false; }

// Asks for termination without waiting for it; wait() collects the exit. Does nothing once the
// child has been waited for.
void ChildProcess::kill() {
  if (native_->process && !native_->waited) ::TerminateProcess(native_->process, 1);
}

// The first call blocks until the child exits and stores the status; later calls return the stored
// one.
ExitStatus ChildProcess::wait() {
  if (native_->waited) return native_->status;
  ::WaitForSingleObject(native_->process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(native_->process, &code);
  native_->waited = true;
  native_->status = ExitStatus{false, int(code)};
  return native_->status;
}

bool ChildProcess::waited() const { return native_->waited; }

// Returns how many children are ready, 0 on timeout, or -1 when the wait fails. A child whose
// stream has ended counts as ready, so that the caller goes on to receive() and sees the end.
int wait_for_input(std::span<ChildProcess* const> children, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready) {
  ready.assign(children.size(), false);
  auto count_ready = [&] {
    int count = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      ChildProcess::Native& child = children[i]->native();
      ready[i] = child.read_done || child.read_ended;
      count += ready[i];
    }
    return count;
  };
  std::vector<HANDLE> events;
  // A read must be in flight for a child's event to be signalled. One still pending after a
  // timeout is kept and picked up by the next call.
  for (ChildProcess* child : children) {
    start_read(child->native());
    if (child->native().read_pending) events.push_back(child->native().read.hEvent);
  }
  // Data left over from an earlier read is reported without waiting, and the system call does not
  // accept an empty list of events.
  if (const int count = count_ready(); count > 0 || events.empty()) return count;
  // At most MAXIMUM_WAIT_OBJECTS at once; the rest are seen on the next call.
  const DWORD waited = ::WaitForMultipleObjects(DWORD(std::min<size_t>(events.size(), MAXIMUM_WAIT_OBJECTS)),
                                                events.data(), FALSE, DWORD(timeout.count()));
  if (waited == WAIT_FAILED) return -1;
  // The wait names a single signalled event, so every child is polled to catch others that
  // finished too.
  for (ChildProcess* child : children) finish_read(child->native(), false);
  return count_ready();
}

}  // namespace quillfen::platform
