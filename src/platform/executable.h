#pragma once
// The running executable's own path.
#include <filesystem>

namespace quillfen::platform {

// Empty when the system cannot say.
std::filesystem::path executable_path();

// Whether `file` is a regular file this user may run.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace quillfen::platform
