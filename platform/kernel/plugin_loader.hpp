// Loading plug-in libraries: dlopen, the exported PLUGIN descriptor, its
// version, init and term.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_abi.hpp"

namespace brenk {

// A plug-in library that answered init with "keep me". term is called and the
// library closed when the object goes away.
class LoadedPlugin {
 public:
  LoadedPlugin(std::string path, void* handle, const plugin_t* descriptor);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const std::string& path() const { return path_; }
  const plugin_t& descriptor() const { return *descriptor_; }

 private:
  std::string path_;
  void* handle_;
  const plugin_t* descriptor_;
};

// Loads one plug-in library and calls its init. Returns null when init asks to
// be unloaded. Throws InputError when the library cannot be loaded, exports no
// PLUGIN, or speaks another interface version.
std::unique_ptr<LoadedPlugin> load_plugin(const std::string& path);

// Loads every *.so of `dir`, in name order.
std::vector<std::unique_ptr<LoadedPlugin>> load_plugins_in(const std::string& dir);

// The loaded plug-in whose hotkey is `hotkey`, or null.
LoadedPlugin* plugin_for_hotkey(const std::vector<std::unique_ptr<LoadedPlugin>>& plugins,
                                const std::string& hotkey);

}  // namespace brenk
