#pragma once
// Each subsystem registers its API routes on the one local server; the
// handlers are thin functions over the services that start-up built.
namespace quillfen {

class LocalServer;
class ConfigManager;
class PdfService;
class QuillfenGrader;
class AppApi;
class UploadFolder;
class GradingQueue;
class ExamLibrary;

// "/api/autosave", "/api/autosave_changes", "/api/get_autosave", "/api/clear_autosave", "/api/get_config"
void register_settings_routes(LocalServer& server, ConfigManager& config_mgr);
// "/api/set_model_and_keys", "/api/grade_cropped"
void register_grading_routes(LocalServer& server, QuillfenGrader& grader, ConfigManager& config_mgr,
                             UploadFolder& upload_folder);
// "/api/grade_queue", "/api/grade_queue_events", "/api/grade_queue_control"
void register_grading_queue_routes(LocalServer& server, GradingQueue& queue);
// "/api/upload_pdf" (and its progress)
void register_pdf_routes(LocalServer& server, PdfService& pdf_service);
// "/api/export_excel"
void register_export_routes(LocalServer& server);
// "/api/open_ref_window", "/api/close_ref_window", "/api/toggle_maximize", "/api/open_external_url"
void register_window_routes(LocalServer& server, AppApi& app_api);
// "/api/exams…": the exam library, exam files and a colleague's exam file
void register_exam_routes(LocalServer& server, ExamLibrary& library);

}  // namespace quillfen
