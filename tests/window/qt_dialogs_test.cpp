// The toolkit's own open, save and print dialogs, as the program sets them
// up: their words are Korean, like the rest of the program.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QStringList>
#include <cstdlib>

#include "shell/startup.h"

namespace quillfen {
namespace {

// Every word a dialog shows on its labels, buttons and menus.
QStringList shown_texts(const QWidget& dialog) {
  QStringList texts;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) texts << button->text();
  for (const QComboBox* box : dialog.findChildren<QComboBox*>()) {
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  }
  // Widgets without words would otherwise count in texts.size(), which the print dialog's test
  // uses as its measure.
  texts.removeAll(QString());
  return texts;
}

// The range holds the composed Hangul syllables: 저 is U+C800 and counts, while Latin letters,
// digits and single jamo do not.
bool has_hangul(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) return true;
  }
  return false;
}

class KoreanDialogs : public ::testing::Test {
 protected:
  // Runs once for the suite, since a process can have only one QApplication at a time. The
  // arguments are static because Qt keeps references to them for as long as the application lives.
  static void SetUpTestSuite() {
    // Qt picks its platform when the application is constructed, so this must come first.
    if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qt_dialogs_test";
    static char* argv[] = {name, nullptr};
    use_utf8_file_names();
    app = new QApplication(argc, argv);
    loaded = use_korean_dialogs(*app);
  }
  static inline QApplication* app = nullptr;
  static inline int loaded = 0;
};

TEST_F(KoreanDialogs, TheSaveAndOpenDialogsSpeakKorean) {
  ASSERT_EQ(loaded, 2) << "qt6-translations-l10n is not installed";
  for (const auto mode : {QFileDialog::AcceptSave, QFileDialog::AcceptOpen}) {
    QFileDialog dialog;
    // A native dialog would not be built from Qt widgets, and findChildren could not read its
    // words.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(mode);
    const QStringList texts = shown_texts(dialog);
    SCOPED_TRACE(texts.join(" | ").toStdString());
    for (const char* english : {"Look in:", "File &name:", "&Save", "&Open", "Cancel", "Files of type:"}) {
      EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << english;
    }
    EXPECT_TRUE(texts.contains(QString::fromUtf8("파일 이름(&N):")));
    EXPECT_TRUE(texts.contains(QString::fromUtf8(mode == QFileDialog::AcceptSave ? "저장(&S)" : "열기(&O)")));
  }
}

TEST_F(KoreanDialogs, ThePrintDialogSpeaksKorean) {
  ASSERT_EQ(loaded, 2);
  QPrinter printer;
  QPrintDialog dialog(&printer);
  const QStringList texts = shown_texts(dialog);
  SCOPED_TRACE(texts.join(" | ").toStdString());
  EXPECT_FALSE(texts.contains(QString::fromLatin1("Print to File (PDF)")));
  EXPECT_FALSE(texts.contains(QString::fromLatin1("&Print")));
  int korean = 0;
  for (const QString& text : texts) korean += has_hangul(text) ? 1 : 0;
  // Not every text needs Hangul, so half is enough; the division rounds down, so 11 texts need 5.
  EXPECT_GE(korean, texts.size() / 2);
}

}  // namespace
}  // namespace quillfen
