#include "export/chrome_trace_export.hpp"
