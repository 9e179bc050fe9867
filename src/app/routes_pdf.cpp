#include "app/http_server.h"
#include "app/routes.h"

namespace quillfen {

void register_pdf_routes(LocalServer&, PdfService&) {}

}  // namespace quillfen
