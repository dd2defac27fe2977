#include "export/run_profile.hpp"
