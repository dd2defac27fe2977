#include "export/run_diff.hpp"
