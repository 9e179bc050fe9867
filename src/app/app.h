#pragma once
// The composition: one instance of each service for the life of the process,
// built in start-up order, with every route registered on the local server.
#include <memory>
#include <string>

#include "app/http_server.h"
#include "app/paths.h"
#include "common/json.h"
#include "services/config_manager/config_manager.h"

namespace quillfen {

class PdfService;
class UploadFolder;
class ExamLibrary;
class QuillfenGrader;
class GradingQueue;
class AppApi;
class WindowLayer;


struct AppOptions {
  AppPaths paths;
  int port = 5000;
  // The window layer the bridge drives; the Qt shell's, or a headless one.
  WindowLayer* windows = nullptr;
};

class Application {
 public:
  // Builds, in start-up order, the settings store, the upload folder, the PDF
  // intake, the grader from the loaded settings (the defaults when the file
  // cannot be read) and the bridge, then registers every route.
  explicit Application(AppOptions options);
  ~Application();

  // Binds the port, removes what a killed run left (only then: the port
  // proves that no other run serves this folder) and serves on a background
  // thread. A taken port is logged and the program goes on without a server.
  void start_server();
  void stop_server();

  LocalServer& server() { return *server_; }
  const AppPaths& paths() const { return options_.paths; }

  AppOptions options_;
  std::unique_ptr<ConfigManager> config_mgr;
  std::unique_ptr<UploadFolder> upload_folder;
  std::unique_ptr<PdfService> pdf_service;
  std::unique_ptr<ExamLibrary> exam_library;
  Json initial_config;
  std::string api_base_url;
  std::unique_ptr<QuillfenGrader> grader;
  std::unique_ptr<AppApi> app_api;
  std::unique_ptr<GradingQueue> grading_queue;

 private:
  std::unique_ptr<LocalServer> server_;
};

}  // namespace quillfen
