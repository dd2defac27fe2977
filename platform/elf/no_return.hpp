// Imported functions that never return to their caller: the flow after a call
// to one of them ends, as it does after a jmp.
#pragma once

#include <string_view>

namespace brenk {

// Whether the C or C++ runtime function whose symbol (mangled, unversioned)
// is `name` never returns: exit, abort, the stack protector's failure, the
// C++ throw helpers and the like. Only imports are judged by name: a program's
// own function of the same name may do anything.
bool is_no_return_import(std::string_view name);

}  // namespace brenk
