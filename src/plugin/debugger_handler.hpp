// The debugger notification handler of a profiling run.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace brenk {

// The debugger hook: `user_data` is the run's HitLog. Answers 0.
std::intptr_t on_debugger_notification(void* user_data, int code, va_list args);

}  // namespace brenk
