#include "export/json_export.hpp"
