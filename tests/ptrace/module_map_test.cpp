// Where the database's libraries lie in the process, read from its mappings.
#include "ptrace/module_map.hpp"

#include <gtest/gtest.h>

namespace brenk {
namespace {

// Two libraries: A at database 0x1000000 (link-time 0, 0x3000 long), B at
// 0x2000000 (linked at 0x10000, 0x2000 long).
ModuleMap two_libraries() {
  return ModuleMap(
      0x555500000000,
      {TracedModule{"/lib/liba.so.1", 0x1000000, 0x1003000, 0x1000000, 0},
       TracedModule{"/usr/lib/b with space.so", 0x2000000, 0x2002000, 0x1FF0000, 0x10000}});
}

constexpr const char* maps_with_a =
    "555500000000-555500001000 r--p 00000000 08:01 11 /bin/prog\n"
    "7f0000000000-7f0000001000 r--p 00000000 08:01 42 /lib/liba.so.1\n"
    "7f0000001000-7f0000002000 r-xp 00001000 08:01 42 /lib/liba.so.1\n"
    "7f0000005000-7f0000006000 r--p 00000000 08:01 42 /lib/liba.so.1\n";  // a later view

TEST(ModuleMap, TheExecutableIsEverywhereElse) {
  ModuleMap map = two_libraries();
  EXPECT_EQ(map.to_runtime(0x1234), RemoteAddress{0x555500001234});
  EXPECT_EQ(map.to_database(RemoteAddress{0x555500001234}), 0x1234u);
  EXPECT_EQ(map.library_of(0x1234), -1);
  EXPECT_EQ(map.library_of(0x1000000), 0);
  EXPECT_EQ(map.library_of(0x1003000), -1);
  EXPECT_EQ(map.library_of(0x2001FFF), 1);
  // Not mapped yet: nowhere.
  EXPECT_EQ(map.to_runtime(0x1000010), std::nullopt);
}

TEST(ModuleMap, LibrariesComeGoAndMove) {
  ModuleMap map = two_libraries();
  map.add_breakpoint(0x1001000);
  map.add_breakpoint(0x1000010);
  map.add_breakpoint(0x2001000);
  map.add_breakpoint(0x1001000);
  map.add_breakpoint(0x1002000);
  map.remove_breakpoint(0x1002000);

  // A is mapped at its lowest view of offset 0; its breakpoints are to arm.
  ModuleMap::Changes changes = map.follow(maps_with_a);
  EXPECT_EQ(changes.mapped, std::vector<std::size_t>{0});
  EXPECT_EQ(changes.to_arm, (std::vector<ea_t>{0x1000010, 0x1001000}));
  EXPECT_TRUE(changes.gone.empty());
  EXPECT_EQ(map.to_runtime(0x1001000), RemoteAddress{0x7f0000001000});
  EXPECT_EQ(map.to_database(RemoteAddress{0x7f0000001000}), 0x1001000u);
  EXPECT_EQ(map.load_bias(0), 0x7f0000000000u);

  // Nothing changed: nothing to do.
  changes = map.follow(maps_with_a);
  EXPECT_TRUE(changes.mapped.empty() && changes.to_arm.empty() && changes.gone.empty());

  // A closed and B opened, by a path with a blank: A's code is gone.
  changes = map.follow(
      "7f1000000000-7f1000001000 r--p 00000000 08:01 43 /usr/lib/b with space.so\n"
      "7f1000001000-7f1000002000 r-xp 00001000 08:01 43 /usr/lib/b with space.so\n");
  EXPECT_EQ(changes.mapped, std::vector<std::size_t>{1});
  EXPECT_EQ(changes.to_arm, std::vector<ea_t>{0x2001000});
  ASSERT_EQ(changes.gone.size(), 1u);
  EXPECT_EQ(changes.gone[0].first, RemoteAddress{0x7f0000000000});
  EXPECT_EQ(changes.gone[0].second, RemoteAddress{0x7f0000003000});
  // B's link-time 0x11000 is database 0x2001000.
  EXPECT_EQ(map.to_runtime(0x2001000), (RemoteAddress{0x7f1000000000 - 0x10000 + 0x11000}));
  EXPECT_EQ(map.to_runtime(0x1001000), std::nullopt);

  // A again, elsewhere: armed again there.
  changes = map.follow(
      "7f2000000000-7f2000003000 r-xp 00000000 08:01 42 /lib/liba.so.1\n"
      "garbage line\n");
  EXPECT_EQ(changes.mapped, std::vector<std::size_t>{0});
  EXPECT_EQ(changes.to_arm, (std::vector<ea_t>{0x1000010, 0x1001000}));
  EXPECT_EQ(changes.gone.size(), 1u);  // B
  EXPECT_EQ(map.to_runtime(0x1000010), RemoteAddress{0x7f2000000010});
  // A hit's address is told by where A lies now, not where it lay when last asked.
  EXPECT_EQ(map.to_database(RemoteAddress{0x7f0000001000}),
            static_cast<ea_t>(0x7f0000001000 - 0x555500000000));
  EXPECT_EQ(map.to_database(RemoteAddress{0x7f2000001000}), 0x1001000u);
}

}  // namespace
}  // namespace brenk
