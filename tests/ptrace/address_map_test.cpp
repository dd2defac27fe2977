// The breakpoint table's map: every address found with its latest value
// across growth, and none found that was never set or was erased.
#include "ptrace/address_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace brenk {
namespace {

TEST(AddressMap, AgreesWithAnOrderedMapThroughGrowthAndErasure) {
  AddressMap<int> map;
  std::map<std::uint64_t, int> model;
  std::mt19937_64 random(7);
  // Neighbouring addresses (block starts) and far ones, some set twice.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t at = i % 3 == 0 ? 0x401000 + random() % 4096 : random() >> 16;
    EXPECT_EQ(map.insert_or_assign(RemoteAddress{at}, i), !model.count(at));
    model[at] = i;
  }
  map.erase_if(
      [](RemoteAddress at, const int& value) { return at.value % 5 == 0 || value % 7 == 0; });
  std::erase_if(model, [](const auto& kv) { return kv.first % 5 == 0 || kv.second % 7 == 0; });
  EXPECT_EQ(map.size(), model.size());
  std::size_t visited = 0;
  map.for_each([&](RemoteAddress at, int& value) {
    ++visited;
    auto it = model.find(at.value);
    ASSERT_NE(it, model.end());
    EXPECT_EQ(value, it->second);
  });
  EXPECT_EQ(visited, model.size());
  for (std::uint64_t at = 0x401000; at < 0x402000; ++at) {
    const int* found = map.find(RemoteAddress{at});
    auto it = model.find(at);
    ASSERT_EQ(found != nullptr, it != model.end()) << at;
    if (found) {
      EXPECT_EQ(*found, it->second);
    }
  }
  EXPECT_EQ(AddressMap<int>{}.find(RemoteAddress{0x401000}), nullptr);
}

}  // namespace
}  // namespace brenk
