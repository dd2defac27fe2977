// A library that is no plug-in: it exports no PLUGIN.
extern "C" int not_a_plugin() { return 0; }
