#pragma once
// A PDF intake served on a free loopback port, over a fresh upload folder.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "services/pdf_service/pdf_service.h"
#include "support/test_support.h"

namespace quillfen::testing {

class IntakeServer {
 public:
  explicit IntakeServer(PdfServiceOptions options = {});
  ~IntakeServer();
  const std::filesystem::path& uploads() const { return uploads_; }
  PdfService& service() { return *service_; }
  UploadFolder& folder() { return *folder_; }
  int port() const { return server_->port(); }

  // POST "/api/upload_pdf" with `bytes` as the file field "file".
  httplib::Result upload(const std::string& bytes, const std::string& filename = "answers.pdf",
                         const std::string& upload_id = "");

 private:
  TempDir root_;
  std::filesystem::path uploads_;
  std::unique_ptr<UploadFolder> folder_;
  std::unique_ptr<PdfService> service_;
  std::unique_ptr<LocalServer> server_;
};

// Names in the folder that begin with `prefix`.
std::vector<std::string> names_with_prefix(const std::filesystem::path& folder, const std::string& prefix);
// Leftovers of page images under construction.
std::vector<std::string> partial_files(const std::filesystem::path& folder);
// Render workers that are children of this process.
std::vector<int> child_workers();

}  // namespace quillfen::testing
