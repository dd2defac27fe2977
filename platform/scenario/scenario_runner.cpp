/*
 * Builds a kernel from a Scenario and plays its script on it, one step after another.
 * make_scenario_kernel must come first, as it moves the database out of the scenario; run_script
 * then uses the kernel and what is left, the path and the steps. A step is checked where it
 * depends on the process state, acts on the kernel, and has events pumped until none is left
 * before the next begins. A step that cannot happen ends the run with an InputError.
 */
#include "scenario/scenario_runner.hpp"

#include <stdexcept>

#include "common/input_error.hpp"
#include "scenario/scripted_debugger.hpp"

namespace brenk {

namespace {

[[noreturn]] void cannot_happen(const Scenario& sc, const ScriptStep& step, const std::string& why) {
  throw InputError(sc.path + ": " + step.where + ": step \"" + step.label +
                   "\" cannot happen: " + why);
}

void drain(Kernel& kernel) {
  while (kernel.pump_one_event()) {
  }
}

}  // namespace

std::unique_ptr<Kernel> make_scenario_kernel(Scenario& scenario) {
  auto kernel = std::make_unique<Kernel>(std::move(scenario.db));
  kernel->set_debugger_factory([] { return std::make_unique<ScriptedDebugger>(); });
  if (scenario.debugger) kernel->select_debugger(std::make_unique<ScriptedDebugger>());
  // Refusals go in first, so the kernel has been told of them when a breakpoint at the same
  // address is added.
  for (ea_t ea : scenario.refuse_breakpoints) kernel->refuse_breakpoint_at(ea);
  for (ea_t ea : scenario.breakpoints) kernel->add_breakpoint(ea);
  kernel->set_process_state(scenario.process);
  return kernel;
}

void run_script(const Scenario& sc, Kernel& kernel,
                const std::vector<std::unique_ptr<LoadedPlugin>>& plugins) {
  // The scenario's wall clock: 1970-01-01T00:00:00.000Z until a step sets it,
  // in UTC with no daylight saving.
  auto now = std::make_shared<host_timeb>();
  // The lambda shares ownership of the time, so the kernel can still ask after this function has
  // returned; it sees each change made by a step.
  kernel.set_clock([now] { return *now; });
  using K = ScriptStep::Kind;
  for (const ScriptStep& step : sc.script) {
    const ProcessState state = kernel.process_state();
    switch (step.kind) {
      case K::hotkey: {
        LoadedPlugin* plugin = plugin_for_hotkey(plugins, "CTRL-ALT-H");
        if (!plugin) cannot_happen(sc, step, "no loaded plug-in has the hotkey CTRL-ALT-H");
        kernel.plugin_call([plugin] { plugin->descriptor().run(0); });
        break;
      }
      case K::start:
        if (state != ProcessState::none) cannot_happen(sc, step, "a process already exists");
        if (!kernel.begin_process(ProcessTarget{kernel.database().input_file_path, "", "", {}}))
          cannot_happen(sc, step, kernel.start_error());
        break;
      case K::exec:
        // Set before the event is delivered, so that whoever handles the breakpoint reads the new
        // time. It moves even when the address has no breakpoint, in which case the step does
        // nothing else.
        if (step.clock) *now = *step.clock;
        if (state == ProcessState::none) cannot_happen(sc, step, "no process is running");
        if (state == ProcessState::suspended)
          cannot_happen(sc, step, "the process is stopped and nobody continued it");
        if (kernel.has_breakpoint(step.ea))
          kernel.deliver(DebugEvent{DebugEvent::Kind::breakpoint, step.ea, 1, 0});
        break;
      case K::pause:
        if (state != ProcessState::running) cannot_happen(sc, step, "no process is running");
        kernel.user_suspend();
        break;
      case K::resume:
        if (state != ProcessState::suspended) cannot_happen(sc, step, "no process is suspended");
        kernel.user_resume();
        break;
      case K::add_bpt:
        kernel.add_breakpoint(step.ea);
        break;
      case K::del_bpt:
        kernel.del_breakpoint(step.ea);
        break;
      case K::add_function:
        try {
          kernel.database().add_function(step.ea, step.end, step.name);
        } catch (const std::invalid_argument& e) {
          cannot_happen(sc, step, e.what());
        }
        break;
      case K::del_function:
        if (!kernel.database().del_function(step.ea))
          cannot_happen(sc, step, "no function starts there");
        break;
      case K::detach:
        // Unlike exec, this and exit also work on a suspended process.
        if (state == ProcessState::none) cannot_happen(sc, step, "no process to detach from");
        kernel.deliver(DebugEvent{DebugEvent::Kind::detached});
        break;
      case K::exit:
        if (state == ProcessState::none) cannot_happen(sc, step, "no process is running");
        kernel.deliver(DebugEvent{DebugEvent::Kind::exited, 0, 0, step.code});
        break;
    }
    // Must run before the next step reads the state: events still waiting could change it, and the
    // check would be made too early.
    drain(kernel);
  }
}

}  // namespace brenk
