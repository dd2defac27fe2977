// Ctrl-C and SIGTERM on the host in real mode. The first one ends the run:
// the handler counts it in the interrupt counter, which the debugger reads
// when its wait is interrupted. The second ends the host at once.
#pragma once

#include <optional>

namespace brenk {

// Installs the handler for SIGINT and SIGTERM, without SA_RESTART, so that a
// blocked wait returns with EINTR.
void install_interrupt_handlers();

// The signal of the first interrupt, if one came.
std::optional<int> first_interrupt_signal();

}  // namespace brenk
