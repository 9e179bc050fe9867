#pragma once
// Whole writes to a descriptor: write(2) may stop short or be interrupted.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Writes all of `bytes`, retrying after EINTR; false on any other failure
// (errno says which) or when the descriptor takes nothing.
bool write_all(int fd, std::string_view bytes);

// Reads `fd` to its end, retrying after EINTR; nothing on a read error
// (errno says which) or as soon as more than `limit` bytes have come.
std::optional<std::string> read_all(int fd, size_t limit);

}  // namespace quillfen
