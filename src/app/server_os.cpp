#include "app/server_os.h"

#include "platform/process.h"

namespace quillfen::server_os {

size_t raise_open_file_limit() { return platform::raise_open_file_limit(); }

size_t physical_memory_bytes() { return platform::physical_memory_bytes(); }

}  // namespace quillfen::server_os
