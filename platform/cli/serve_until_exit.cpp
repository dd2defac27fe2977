#include "cli/serve_until_exit.hpp"

namespace brenk {

void serve_until_exit(Kernel& kernel) {
  while (kernel.process_state() != ProcessState::none) {
    if (!kernel.pump_one_event()) break;
    // A stop that no hook continued: the user would press continue.
    if (kernel.process_state() == ProcessState::suspended) kernel.user_resume();
    kernel.deliver_ready_hits();
  }
}

}  // namespace brenk
