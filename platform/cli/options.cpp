#include "cli/options.hpp"

#include <cstdlib>

#include "common/input_error.hpp"

namespace brenk {

const char* const kUsage =
    "usage: brenk-host [OPTIONS] --scenario FILE\n"
    "       brenk-host [OPTIONS] [--attach PID | --hotkey-after SECONDS] [--] PROGRAM [ARG...]\n"
    "  --idadir DIR    the host directory (default: the parent of the folder of brenk-host)\n"
    "  --plugin PATH   load this plug-in library instead of every *.so in DIR/plugins\n"
    "  --trace FILE    write one line per plug-in request to FILE\n";

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::size_t i = 0;
  auto value = [&](const std::string& flag) -> std::string {
    if (i + 1 >= args.size()) throw InputError("brenk-host: " + flag + " needs a value");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--idadir") {
      o.idadir = value(a);
    } else if (a == "--plugin") {
      o.plugin = value(a);
    } else if (a == "--trace") {
      o.trace = value(a);
    } else if (a == "--scenario") {
      o.scenario = value(a);
    } else if (a == "--attach") {
      std::string v = value(a);
      char* end = nullptr;
      long pid = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || pid <= 0 || pid > 0x7FFFFFFF)
        throw InputError("brenk-host: --attach needs a process id, got \"" + v + "\"");
      o.attach_pid = static_cast<int>(pid);
    } else if (a == "--hotkey-after") {
      std::string v = value(a);
      char* end = nullptr;
      double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(s >= 0) || s > 1e6)
        throw InputError("brenk-host: --hotkey-after needs a number of seconds, got \"" + v + "\"");
      o.hotkey_after = s;
    } else if (a.size() > 1 && a[0] == '-') {
      throw InputError("brenk-host: unknown option " + a);
    } else {
      break;
    }
  }
  for (; i < args.size(); ++i) o.program.push_back(args[i]);
  if (o.help) return o;
  if (o.scenario && (!o.program.empty() || o.attach_pid || o.hotkey_after))
    throw InputError("brenk-host: --scenario takes no program, --attach or --hotkey-after");
  if (o.attach_pid && o.hotkey_after)
    throw InputError("brenk-host: --attach and --hotkey-after exclude each other");
  if (!o.scenario && o.program.empty() && !o.attach_pid)
    throw InputError("brenk-host: give --scenario FILE or a PROGRAM to profile");
  return o;
}

}  // namespace brenk
