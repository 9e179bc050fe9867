#pragma once
// The few facts of the operating system that the local server needs and its
// network library does not give.
#include <cstddef>

namespace quillfen::server_os {

// Raises the soft limit of open files to the hard one, so that many waiting
// connections cannot starve file and socket opens; returns the limit in force.
size_t raise_open_file_limit();

// The machine's physical memory in bytes (0 when unknown).
size_t physical_memory_bytes();

}  // namespace quillfen::server_os
