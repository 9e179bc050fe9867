#include "app/app.h"

#include "common/log.h"
#include "app/grading_queue.h"
#include "app/routes.h"
#include "app/window/app_api.h"
#include "grader_pipeline/grader.h"
#include "services/exam_library/exam_library.h"
#include "services/pdf_service/pdf_service.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen {

Application::Application(AppOptions options) : options_(std::move(options)) {
  const AppPaths& paths = options_.paths;
  config_mgr = std::make_unique<ConfigManager>(paths.config_file, paths.autosave_file);
  upload_folder = std::make_unique<UploadFolder>(paths.upload_folder);
  pdf_service = std::make_unique<PdfService>(*upload_folder);
  // Beside the settings, like the autosave: the teacher's documents stay with the program.
  exam_library = std::make_unique<ExamLibrary>(std::filesystem::absolute(paths.config_file).parent_path() / "exams",
                                               paths.upload_folder);
  try {
    initial_config = config_mgr->load_config();
  } catch (const ConfigReadError& error) {
    // The file stays as it is and every settings read and update reports the
    // error; the grader starts with no keys until the file can be read.
    log_error(std::string("설정 읽기 실패: ") + error.what());
    initial_config = DEFAULT_CONFIG;
  }
  // Not among the defaults, so a first-start settings file stays as it is.
  const Json& base_url = initial_config.contains("api_base_url") ? initial_config["api_base_url"] : Json();
  api_base_url = base_url.is_string() && !base_url.get<std::string>().empty() ? base_url.get<std::string>()
                                                                             : DEFAULT_API_BASE_URL;
  grader = build_grader(GraderSettings::from_record(initial_config), api_base_url);

  ServerConfig server_config;
  server_config.port = options_.port;
  server_config.static_dir = paths.static_dir;
  server_config.template_dir = paths.template_dir;
  server_ = std::make_unique<LocalServer>(server_config);

  AppApiOptions window_options;
  window_options.window_state_file = paths.base_dir / "window_state.json";
  app_api = std::make_unique<AppApi>(options_.windows, window_options);

  register_window_routes(*server_, *app_api);
  register_settings_routes(*server_, *config_mgr);
  register_grading_routes(*server_, *grader, *config_mgr, *upload_folder);
  grading_queue = std::make_unique<GradingQueue>(*grader, *upload_folder);
  register_grading_queue_routes(*server_, *grading_queue);
  register_pdf_routes(*server_, *pdf_service);
  register_export_routes(*server_);
  register_exam_routes(*server_, *exam_library);
}

Application::~Application() { stop_server(); }

void Application::start_server() {
  if (!server_->bind()) {
    // Most likely this program already runs from the same folder: its
    // temporaries belong to its running requests and writes.
    log_warning("포트를 쓸 수 없어 남은 임시 파일을 정리하지 않았습니다 (같은 폴더의 다른 실행이 쓰고 있을 수 있습니다)");
    return;
  }
  // The port is ours, so no other run of this program serves this folder:
  // what a killed run left can go, before the first request is accepted.
  config_mgr->remove_leftover_temporaries();
  upload_folder->remove_leftovers();
  server_->serve();
}

void Application::stop_server() {
  // Streams that follow a run end first, or the server would wait for them.
  if (grading_queue) grading_queue->shutdown();
  if (server_) server_->stop();
}

}  // namespace quillfen
