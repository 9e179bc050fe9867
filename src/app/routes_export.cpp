#include "app/http_server.h"
#include "app/routes.h"

namespace quillfen {

void register_export_routes(LocalServer&) {}

}  // namespace quillfen
