#pragma once
// Text ⇄ path, always as UTF-8. A narrow path on Windows is in the ANSI code
// page (CP949 for a Korean user), so every path handed to the log, to Qt or
// to a reply goes through here instead of path::string().
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfen::platform {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quillfen::platform
