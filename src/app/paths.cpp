/*
 * Works out the program's folders and files for a source tree or a packaged executable, and copies
 * a folder tree out to disk. The two path builders set the base and template folders themselves
 * and leave the rest to with_files, so both layouts agree below the base folder.
 */
#include "app/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <fstream>
#include <stdexcept>

#include "platform/executable.h"
#include "platform/path_text.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// Needs base_dir to be set already, as every path here hangs from it: a base of /opt/q gives
// /opt/q/static/uploads.
AppPaths with_files(AppPaths paths) {
  paths.static_dir = paths.base_dir / "static";
  paths.upload_folder = paths.static_dir / "uploads";
  paths.config_file = paths.base_dir / "config.json";
  paths.autosave_file = paths.base_dir / "temp_autosave.json";
  return paths;
}

}  // namespace

bool has_packaged_resources() {
  return QFile::exists(QString(RESOURCE_ROOT) + "/templates/index.html");
}

AppPaths source_tree_paths(const fs::path& repository_root) {
  AppPaths paths;
  paths.packaged = false;
  // Made absolute now, so a later change of working directory does not move the paths.
  paths.base_dir = fs::absolute(repository_root);
  paths.template_dir = platform::path_to_utf8(paths.base_dir / "templates");
  return with_files(std::move(paths));
}

AppPaths packaged_paths(const fs::path& exe_dir) {
  AppPaths paths;
  paths.packaged = true;
  paths.base_dir = fs::absolute(exe_dir);
  // A ":/" path is understood by Qt's file classes only, hence a string and not a filesystem path.
  paths.template_dir = std::string(RESOURCE_ROOT) + "/templates";
  return with_files(std::move(paths));
}

fs::path executable_dir() {
  const fs::path executable = platform::executable_path();
  if (executable.empty()) throw std::runtime_error("실행 파일의 위치를 알 수 없습니다");
  return executable.parent_path();
}

void copy_out_tree(const std::string& from, const fs::path& to) {
  fs::create_directories(to);
  const QString root = QString::fromStdString(from);
  // Only files are listed, so an empty folder is not recreated in the copy.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString source = it.next();
    const std::string relative = QDir(root).relativeFilePath(source).toStdString();
    const fs::path target = to / platform::path_from_utf8(relative);
    fs::create_directories(target.parent_path());
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("읽을 수 없는 리소스: " + source.toStdString());
    const QByteArray bytes = in.readAll();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
    // Closing flushes the last bytes, so a full disk may show only here; the check must come after
    // it.
    out.close();
    if (!out) throw std::runtime_error("정적 파일을 쓸 수 없습니다: " + platform::path_to_utf8(target));
  }
}

}  // namespace quillfen
