#include "app/http_server.h"
#include "app/routes.h"

namespace quillfen {

void register_grading_routes(LocalServer&, QuillfenGrader&, ConfigManager&, const std::filesystem::path&) {}

}  // namespace quillfen
