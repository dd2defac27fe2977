#include "export/lcov_export.hpp"
