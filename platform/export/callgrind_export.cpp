#include "export/callgrind_export.hpp"
