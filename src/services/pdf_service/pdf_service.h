#pragma once
// PDF intake: an uploaded PDF to one PNG page image per page.
#include <filesystem>

namespace quillfen {

class PdfService {
 public:
  // Creates the upload folder when missing; a failure throws.
  explicit PdfService(std::filesystem::path upload_dir);
  const std::filesystem::path& upload_dir() const { return upload_dir_; }

 private:
  std::filesystem::path upload_dir_;
};

}  // namespace quillfen
