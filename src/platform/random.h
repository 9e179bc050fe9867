#pragma once
// Cryptographically random bytes from the system.
#include <cstddef>

namespace quillfen::platform {

bool fill_random(void* bytes, std::size_t size);

}  // namespace quillfen::platform
