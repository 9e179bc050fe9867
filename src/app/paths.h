#pragma once
// Where the program's folders and files lie, for a run from the source tree
// and for the packaged executable. Nothing depends on the working directory.
#include <filesystem>
#include <string>

namespace quillfen {

struct AppPaths {
  bool packaged = false;
  std::filesystem::path base_dir;
  std::string template_dir;  // a folder on disk, or the resource folder ":/quillfen/templates"
  std::filesystem::path static_dir;
  std::filesystem::path upload_folder;
  std::filesystem::path config_file;
  std::filesystem::path autosave_file;
};

// The resource folder that a packaged executable carries.
inline constexpr const char* RESOURCE_ROOT = ":/quillfen";

// Whether this executable carries its own templates and static tree.
bool has_packaged_resources();

// Source tree: everything in and below `repository_root`.
AppPaths source_tree_paths(const std::filesystem::path& repository_root);
// Packaged: beside the executable; templates from the resource folder.
AppPaths packaged_paths(const std::filesystem::path& executable_dir);

// The folder holding the running executable; throws when the system cannot say.
std::filesystem::path executable_dir();

// Copies every file below `from` (a disk folder or a resource folder) into
// `to`, creating folders, overwriting files of the same relative path and
// leaving everything else alone. Throws when a file cannot be written.
void copy_out_tree(const std::string& from, const std::filesystem::path& to);

}  // namespace quillfen
