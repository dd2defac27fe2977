// The name of the function that holds each address of a run, asked once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/address_table.hpp"
#include "host_abi.hpp"

namespace brenk {

// For each address, the function that holds it, and each such function's
// name as the report shows it (html_escape(function_name(f))). The host is
// asked for the function record once per address and for its name once per
// function; the database does not change while a report is made. Functions
// are numbered from 1 in the order they are first met; 0 stands for no
// function, whose name is empty. The event log and both block tables share
// one: their rows name the same addresses' functions.
class AddressNames {
 public:
  AddressNames() = default;
  // Asks for every one of `addresses` at once, in their order: ascending
  // addresses are where the database answers fastest.
  explicit AddressNames(const std::vector<ea_t>& addresses);

  // The function that holds `address`, asking the host the first time.
  std::uint32_t function_of(ea_t address);
  // The function of an address function_of() has answered before, or 0; it
  // only reads, so several threads may ask at once.
  std::uint32_t known_function(ea_t address) const {
    const std::uint32_t* function = function_of_address_.find(address);
    return function ? *function : 0;
  }
  std::string_view name(std::uint32_t function) const { return names_[function]; }
  // The start of a function numbered from 1.
  ea_t start(std::uint32_t function) const { return starts_[function]; }
  // The functions numbered so far, with 0.
  std::size_t functions() const { return names_.size(); }

 private:
  AddressTable<std::uint32_t> function_of_address_;
  std::unordered_map<ea_t, std::uint32_t> function_of_start_;
  std::vector<std::string> names_ = {std::string()};
  std::vector<ea_t> starts_ = {BADADDR};
};

}  // namespace brenk
