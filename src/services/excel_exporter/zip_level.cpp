#include "services/excel_exporter/zip_level.h"

#include <xlsxwriter/third_party/zip.h>

#include "platform/next_definition.h"

namespace quillfen::excel {
namespace {
thread_local bool fast_zip = false;
}

FastZipScope::FastZipScope() : outer_(fast_zip) { fast_zip = true; }
FastZipScope::~FastZipScope() { fast_zip = outer_; }
bool fast_zip_active() { return fast_zip; }

}  // namespace quillfen::excel

// The writer opens every zip entry through this call of the shared zip
// library, and offers no option for the level. The program's own definition
// comes first in symbol lookup, so it sees the call, lowers the level while a
// FastZipScope is active, and hands on to the library's.
extern "C" int zipOpenNewFileInZip4_64(zipFile file, const char* filename, const zip_fileinfo* zipfi,
                                       const void* extrafield_local, uInt size_extrafield_local,
                                       const void* extrafield_global, uInt size_extrafield_global,
                                       const char* comment, int method, int level, int raw, int windowBits,
                                       int memLevel, int strategy, const char* password, uLong crcForCrypting,
                                       uLong versionMadeBy, uLong flagBase, int zip64) {
  using Open = int (*)(zipFile, const char*, const zip_fileinfo*, const void*, uInt, const void*, uInt, const char*,
                       int, int, int, int, int, int, const char*, uLong, uLong, uLong, int);
  static const Open library = reinterpret_cast<Open>(quillfen::platform::next_definition("zipOpenNewFileInZip4_64"));
  if (!library) return ZIP_INTERNALERROR;
  const int used = quillfen::excel::fast_zip_active() && method == Z_DEFLATED ? Z_BEST_SPEED : level;
  return library(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                 size_extrafield_global, comment, method, used, raw, windowBits, memLevel, strategy, password,
                 crcForCrypting, versionMadeBy, flagBase, zip64);
}
