#pragma once
// Process ids, and whether a process of a given id still runs.
#include <cstddef>
#include <cstdint>

namespace quillfen::platform {

using ProcessId = std::int64_t;

ProcessId current_process_id();

// Whether this process runs as the POSIX superuser (never on Windows, where
// an administrator still gets Chromium's sandbox).
bool running_as_root();

// The cores this process may run on (at least one).
int usable_cores();

// Raises this process's soft limit of open files to the hard one (POSIX),
// so that many waiting connections cannot starve file and socket opens;
// returns the limit in force (on Windows, whose handles have no such
// limit, a large number).
std::size_t raise_open_file_limit();

// The machine's physical memory in bytes (0 when unknown).
std::size_t physical_memory_bytes();

// True only when the system says for certain that no process has this id;
// a process that cannot be inspected counts as running.
bool process_gone(ProcessId id);

}  // namespace quillfen::platform
