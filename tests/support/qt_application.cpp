// Decoding images loads Qt's image plugins; without an application object
// they are torn down in no fixed order at exit, which can crash the test
// process after every test passed. One application object for the whole run.
#include <QCoreApplication>

namespace {
int argument_count = 1;
char program_name[] = "quillfen_test";
char* arguments[] = {program_name, nullptr};
QCoreApplication application(argument_count, arguments);
}  // namespace
