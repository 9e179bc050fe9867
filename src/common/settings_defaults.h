#pragma once
// The settings' defaults, one place for the settings store, the grader and the
// settings endpoint, so that a fresh "config.json" and a grader built without
// settings agree.

namespace quillfen {

inline constexpr const char* DEFAULT_MODEL_NAME = "gemini-3.5-flash-lite";
inline constexpr long long DEFAULT_RPM_PER_KEY = 15;

}  // namespace quillfen
