#pragma once
// Whole writes to a descriptor: write(2) may stop short or be interrupted.
#include <cstddef>
#include <string_view>

namespace quillfen {

// Writes all of `bytes`, retrying after EINTR; false on any other failure
// (errno says which) or when the descriptor takes nothing.
bool write_all(int fd, std::string_view bytes);

}  // namespace quillfen
