#pragma once
// Process ids, and whether a process of a given id still runs.
#include <cstdint>

namespace quillfen::platform {

using ProcessId = std::int64_t;

ProcessId current_process_id();

// Whether this process runs as the POSIX superuser (never on Windows, where
// an administrator still gets Chromium's sandbox).
bool running_as_root();

// The cores this process may run on (at least one).
int usable_cores();

// True only when the system says for certain that no process has this id;
// a process that cannot be inspected counts as running.
bool process_gone(ProcessId id);

}  // namespace quillfen::platform
