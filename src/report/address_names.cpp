#include "report/address_names.hpp"

#include "host/host.hpp"
#include "report/table_markup.hpp"

namespace brenk {

AddressNames::AddressNames(const std::vector<ea_t>& addresses)
    : function_of_address_(addresses.size()) {
  for (const ea_t address : addresses) function_of(address);
}

std::uint32_t AddressNames::function_of(ea_t address) {
  bool added = false;
  std::uint32_t& function = function_of_address_.at(address, added);
  if (!added) return function;
  const func_t* f = host::get_func(address);
  if (!f) return function = 0;
  auto [known, new_function] =
      function_of_start_.try_emplace(f->start_ea, static_cast<std::uint32_t>(names_.size()));
  if (new_function) {
    names_.push_back(html_escape(function_name(*f)));
    starts_.push_back(f->start_ea);
  }
  return function = known->second;
}

}  // namespace brenk
