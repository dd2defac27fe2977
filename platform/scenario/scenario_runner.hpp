// Plays a scenario's script against a kernel and the loaded plug-ins.
#pragma once

#include <memory>
#include <vector>

#include "kernel/kernel.hpp"
#include "kernel/plugin_loader.hpp"
#include "scenario/scenario.hpp"

namespace brenk {

// Makes a kernel from the scenario's database and debugger state, with the
// scripted debugger and the scenario's clock.
std::unique_ptr<Kernel> make_scenario_kernel(Scenario& scenario);

// Plays every step. Throws InputError naming the file and the step when a
// step cannot happen (an exec while no process runs or while it is stopped,
// a hotkey no plug-in answers, ...).
void run_script(const Scenario& scenario, Kernel& kernel,
                const std::vector<std::unique_ptr<LoadedPlugin>>& plugins);

}  // namespace brenk
