#include "shell/startup.h"

#include <langinfo.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace quillfen {

void use_utf8_file_names() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
  // In the C locale the web engine could neither read nor write a Korean
  // file name. The children it starts inherit the setting.
  ::setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C.UTF-8");
}

int use_korean_dialogs(QApplication& app) {
  QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  int loaded = 0;
  for (const char* catalogue : {"qtbase_ko", "qtwebengine_ko"}) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QString::fromLatin1(catalogue), folder)) {
      app.installTranslator(translator);
      ++loaded;
    } else {
      delete translator;
    }
  }
  return loaded;
}

}  // namespace quillfen
