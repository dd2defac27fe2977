/*
 * Brings plug-in libraries into the process and ties each one's lifetime to an object.
 * load_plugins_in collects the library files of a folder and passes them in sorted order to
 * load_plugin, which checks the exported descriptor before running init. A plug-in that stays is
 * owned by its LoadedPlugin, whose destructor ends it; plugin_for_hotkey then picks one from the
 * list.
 */
#include "kernel/plugin_loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "common/input_error.hpp"

namespace brenk {

LoadedPlugin::LoadedPlugin(std::string path, void* handle, const plugin_t* descriptor)
    : path_(std::move(path)), handle_(handle), descriptor_(descriptor) {}

LoadedPlugin::~LoadedPlugin() {
  // term must run before dlclose, because its code and the descriptor itself lie in the library.
  if (descriptor_->term) descriptor_->term();
  dlclose(handle_);
}

std::unique_ptr<LoadedPlugin> load_plugin(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw InputError(path + ": cannot load the plug-in: " + (why ? why : "unknown error"));
  }
  auto* descriptor = static_cast<const plugin_t*>(dlsym(handle, "PLUGIN"));
  // Closes the library before throwing. It never returns, so each check below can rely on the ones
  // above it.
  auto fail = [&](const std::string& why) {
    dlclose(handle);
    throw InputError(path + ": " + why);
  };
  if (!descriptor) fail("not a plug-in: it exports no PLUGIN");
  if (descriptor->version != IDP_INTERFACE_VERSION)
    fail("plug-in interface version " + std::to_string(descriptor->version) +
         ", but this host speaks version " + std::to_string(IDP_INTERFACE_VERSION));
  if (!descriptor->init || !descriptor->run) fail("the PLUGIN descriptor has no init or run entry");
  int answer = descriptor->init();
  // A plug-in that declines is closed without a call to term.
  if (answer == PLUGIN_SKIP) {
    dlclose(handle);
    return nullptr;
  }
  return std::make_unique<LoadedPlugin>(path, handle, descriptor);
}

std::vector<std::unique_ptr<LoadedPlugin>> load_plugins_in(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".so" && entry.is_regular_file(ec))
      paths.push_back(entry.path().string());
  if (ec) throw InputError(dir + ": cannot read the plug-in folder: " + ec.message());
  std::sort(paths.begin(), paths.end());
  std::vector<std::unique_ptr<LoadedPlugin>> plugins;
  for (const auto& path : paths)
    if (auto plugin = load_plugin(path)) plugins.push_back(std::move(plugin));
  return plugins;
}

LoadedPlugin* plugin_for_hotkey(const std::vector<std::unique_ptr<LoadedPlugin>>& plugins,
                                const std::string& hotkey) {
  // If two plug-ins share a hotkey, the one loaded first wins.
  for (const auto& p : plugins)
    if (p->descriptor().wanted_hotkey && hotkey == p->descriptor().wanted_hotkey) return p.get();
  return nullptr;
}

}  // namespace brenk
