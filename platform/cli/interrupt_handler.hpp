// Ctrl-C and SIGTERM on the host in real mode. The first one ends the run:
// the handler counts it in the interrupt counter, which the debugger reads
// when its wait is interrupted. The second ends the host at once, after
// removing the files the run leaves behind (the report being written) —
// unless the host is letting go of an attached program: then the second only
// says to wait, since quitting now would leave breakpoints in the program,
// and a third ends the host after saying so.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenk {

// Installs the handler for SIGINT and SIGTERM, without SA_RESTART, so that a
// blocked wait returns with EINTR.
void install_interrupt_handlers();

// The signal of the first interrupt, if one came.
std::optional<int> first_interrupt_signal();

// While true, a second interrupt does not end the host: an attached program
// is being let go. `program` names it in the messages.
void protect_detach(bool on, const std::string& program = {});

// Files (removed) and then folders (removed when empty) that a host ended by
// a second interrupt must not leave behind; at most 8 of each, replacing the
// earlier list.
void remove_on_quit(const std::vector<std::string>& files, const std::vector<std::string>& folders);

}  // namespace brenk
