// A plug-in library built for another interface version.
#include "host_abi.hpp"

static int init() { return PLUGIN_KEEP; }
static void term() {}
static void run(int) {}

extern "C" __attribute__((visibility("default"))) const plugin_t PLUGIN = {
    75, 0, init, term, run, "old", "old", "Old plug-in", "CTRL-ALT-H"};
