// The descriptor the host reads from the plug-in library.
#include "plugin/plugin.hpp"

extern "C" __attribute__((visibility("default"))) const plugin_t PLUGIN = {
    IDP_INTERFACE_VERSION,  // version
    0,                      // flags
    brenk::plugin_init,
    brenk::plugin_term,
    brenk::plugin_run,
    "Profiling Plugin",  // comment
    "Profiling Plugin",  // help
    "Brenk 1.0.0",       // wanted_name
    "CTRL-ALT-H",        // wanted_hotkey
};
