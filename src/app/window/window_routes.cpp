#include "app/http_server.h"
#include "app/routes.h"
#include "app/window/app_api.h"

namespace quillfen {

void register_window_routes(LocalServer&, AppApi&) {}

}  // namespace quillfen
