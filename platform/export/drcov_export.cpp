#include "export/drcov_export.hpp"
