#include "services/pdf_service/pdf_service.h"

namespace quillfen {

PdfService::PdfService(std::filesystem::path upload_dir) : upload_dir_(std::move(upload_dir)) {
  std::filesystem::create_directories(upload_dir_);
}

}  // namespace quillfen
