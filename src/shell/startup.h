#pragma once
// What the process sets up before and right after the toolkit starts.

class QApplication;

namespace quillfen {

// File names are read and written as UTF-8 whatever locale the program
// starts in (the C locale included). Call before the QApplication exists.
void use_utf8_file_names();

// The toolkit's own dialogs (open, save, print) speak Korean like the page.
// Returns how many of the toolkit's catalogues were loaded.
int use_korean_dialogs(QApplication& app);

}  // namespace quillfen
