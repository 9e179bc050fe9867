/*
 * Runs a PDF intake on a loopback port over a temporary folder and posts files to it as multipart
 * forms. The constructor builds the upload folder, hands it to the service, and hands the service
 * to the routes before the server starts; the destructor stops the server before any of those
 * members go. The free functions show what a run left behind, in a folder or as child processes.
 */
#include "pdf_service/pdf_test_support.h"

#include "pdf_service/process_table.h"

#include <unistd.h>


#include "app/routes.h"

namespace quillfen::testing {
namespace fs = std::filesystem;

IntakeServer::IntakeServer(PdfServiceOptions options) {
  uploads_ = root_ / "static" / "uploads";
  folder_ = std::make_unique<UploadFolder>(uploads_);
  service_ = std::make_unique<PdfService>(*folder_, std::move(options));
  ServerConfig config;
  // Port 0 lets the system choose a free port; port() gives the number after start().
  config.port = 0;
  config.static_dir = root_ / "static";
  config.template_dir = (source_dir() / "templates").string();
  server_ = std::make_unique<LocalServer>(config);
  register_pdf_routes(*server_, *service_);
  if (!server_->start()) throw std::runtime_error("bind failed");
}

IntakeServer::~IntakeServer() { server_->stop(); }

httplib::Result IntakeServer::upload(const std::string& bytes, const std::string& filename,
                                     const std::string& upload_id) {
  httplib::MultipartFormDataItems items = {{"file", bytes, filename, "application/pdf"}};
  if (!upload_id.empty()) items.push_back({"upload_id", upload_id, "", ""});
  return local_client(port())->Post("/api/upload_pdf", items);
}

std::vector<std::string> names_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : list_names(folder)) {
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> partial_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : list_names(folder)) {
    // The size test keeps the subtraction from wrapping and skips a file named just ".part".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) names.push_back(name);
  }
  return names;
}

std::vector<int> child_workers() {
  std::vector<int> pids;
  for (const ProcessEntry& process : process_table()) {
    if (process.ppid == ::getpid() && process.comm.rfind("quillfen_pdf", 0) == 0) pids.push_back(process.pid);
  }
  return pids;
}

}  // namespace quillfen::testing
