#pragma once
// The calendar time of this machine's time zone, safely from any thread.
#include <ctime>

namespace quillfen::platform {

std::tm local_time(std::time_t moment);

}  // namespace quillfen::platform
