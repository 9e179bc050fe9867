#pragma once
// The deflate level of the workbook's zip entries. The writer asks for zlib's
// default (level 6), which took two fifths of a large export; level 1 makes
// the same XML, only packed a little less tightly.

namespace quillfen::excel {

// While one lives on a thread, the zip entries that thread's workbook
// writes are deflated at level 1.
class FastZipScope {
 public:
  FastZipScope();
  ~FastZipScope();
  FastZipScope(const FastZipScope&) = delete;
  FastZipScope& operator=(const FastZipScope&) = delete;

 private:
  bool outer_;
};

// Whether the level is lowered on this thread now.
bool fast_zip_active();

}  // namespace quillfen::excel
