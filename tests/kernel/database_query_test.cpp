// The database's answers do not depend on the order of the questions: a walk
// in ascending order (which the lookups are made fast for), one in
// descending order and one at random all get what a plain search through the
// items as added gives.
#include "kernel/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brenk {
namespace {

struct Item {
  ea_t ea;
  std::uint32_t size;
  bool code;
  std::optional<flags_t> flags;
};
struct Function {
  ea_t start, end;
  std::optional<std::string> name;
};

// What the database was given, and the answers a plain search gives.
struct Model {
  std::vector<Item> heads;  // ascending
  std::vector<Function> functions;
  std::vector<std::pair<ea_t, ea_t>> crefs;  // as added, pairs twice included

  const Function* function_containing(ea_t ea) const {
    for (const Function& f : functions)
      if (f.start <= ea && ea < f.end) return &f;
    return nullptr;
  }
  flags_t flags(ea_t ea) const {
    for (const Item& h : heads) {
      if (ea < h.ea || ea - h.ea >= h.size) continue;
      if (ea != h.ea) return FF_TAIL;
      if (h.flags) return *h.flags;
      const Function* f = function_containing(ea);
      return h.code ? FF_CODE | (f && f->start == ea ? FF_FUNC : 0) : FF_DATA;
    }
    return 0;
  }
  ea_t next_head(ea_t ea, ea_t maxea) const {
    for (const Item& h : heads)
      if (h.ea > ea) return h.ea < maxea ? h.ea : BADADDR;
    return BADADDR;
  }
  std::vector<ea_t> refs(ea_t key, bool to) const {
    std::vector<ea_t> list;
    for (auto [from, dest] : crefs) {
      const ea_t k = to ? dest : from, v = to ? from : dest;
      if (k == key && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    return list;
  }
};

// Heads with gaps between some, data among code, explicit flags; functions
// with gaps, one named none; references in no order with pairs given twice,
// a target referred to from more places than a small group holds and a
// source with many targets (a jump table).
Model make_model() {
  Model m;
  std::mt19937 random(14);
  ea_t ea = 0x1000;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t size = 1 + random() % 7;
    const bool code = random() % 5 != 0;
    std::optional<flags_t> flags;
    if (random() % 50 == 0) flags = 0x12345600;
    m.heads.push_back({ea, size, code, flags});
    ea += size + (random() % 4 == 0 ? random() % 9 : 0);
  }
  for (ea_t start = 0x1000; start < ea; start += 60 + random() % 200) {
    const ea_t end = start + 20 + random() % 40;
    if (random() % 6 == 0) continue;
    m.functions.push_back({start, end, random() % 4 ? std::optional("f" + std::to_string(start))
                                                    : std::nullopt});
  }
  auto head = [&](std::size_t i) { return m.heads[i % m.heads.size()].ea; };
  for (int i = 0; i < 6000; ++i) m.crefs.emplace_back(head(random()), head(random()));
  for (int i = 0; i < 60; ++i) m.crefs.emplace_back(head(random() % 40), head(7));
  for (int i = 0; i < 40; ++i) m.crefs.emplace_back(head(11), head(random() % 30));
  for (int i = 0; i < 300; ++i) m.crefs.push_back(m.crefs[random() % m.crefs.size()]);
  return m;
}

Database make_database(const Model& m) {
  Database db;
  for (const Item& h : m.heads) db.add_head(h.ea, h.size, h.code, h.flags);
  for (const Function& f : m.functions) db.add_function(f.start, f.end, f.name);
  for (auto [from, to] : m.crefs) db.add_cref(from, to);
  return db;
}

void expect_same_answers(const Database& db, const Model& m, const std::vector<ea_t>& order) {
  for (ea_t ea : order) {
    SCOPED_TRACE(ea);
    ASSERT_EQ(db.flags(ea), m.flags(ea));
    ASSERT_EQ(db.next_head(ea, BADADDR), m.next_head(ea, BADADDR));
    ASSERT_EQ(db.next_head(ea, ea + 3), m.next_head(ea, ea + 3));
    const Function* f = m.function_containing(ea);
    const func_t* answer = db.function_containing(ea);
    ASSERT_EQ(answer != nullptr, f != nullptr);
    if (f) {
      ASSERT_EQ(answer->start_ea, f->start);
    }
    const std::string* name = db.function_name(ea);
    const bool named = f && f->start == ea && f->name;
    ASSERT_EQ(name != nullptr, named);
    if (named) {
      ASSERT_EQ(*name, *f->name);
    }
    const std::span<const ea_t> to = db.crefs_to(ea), from = db.crefs_from(ea);
    ASSERT_EQ(std::vector<ea_t>(to.begin(), to.end()), m.refs(ea, true));
    ASSERT_EQ(std::vector<ea_t>(from.begin(), from.end()), m.refs(ea, false));
  }
}

TEST(DatabaseQueries, AnswerAlikeInEveryOrder) {
  Model m = make_model();
  const Database db = make_database(m);
  std::vector<ea_t> ascending;
  for (ea_t ea = 0xFF0; ea <= m.heads.back().ea + 20; ++ea) ascending.push_back(ea);
  std::vector<ea_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<ea_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(14));
  // A walk over the heads only, as the plug-in makes it, and the ends.
  std::vector<ea_t> heads{0, BADADDR - 1};
  for (const Item& h : m.heads) heads.push_back(h.ea);

  const struct {
    const char* what;
    const std::vector<ea_t>& order;
  } orders[] = {{"ascending", ascending},
                {"the heads", heads},
                {"descending", descending},
                {"at random", shuffled}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.what);
    expect_same_answers(db, m, o.order);
  }
  EXPECT_EQ(db.head_count(), m.heads.size());
  std::size_t unique = 0;
  for (const Item& h : m.heads) unique += m.refs(h.ea, false).size();
  EXPECT_EQ(db.cref_count(), unique);
}

TEST(DatabaseQueries, FunctionsAddedAndDeletedBetweenQueries) {
  Model m = make_model();
  Database db = make_database(m);
  std::vector<ea_t> heads;
  for (const Item& h : m.heads) heads.push_back(h.ea);
  expect_same_answers(db, m, heads);
  // Every third function deleted, then one added in a gap, one at the front.
  for (std::size_t i = 0; i < m.functions.size(); i += 3) {
    ASSERT_TRUE(db.del_function(m.functions[i].start));
    ASSERT_FALSE(db.del_function(m.functions[i].start));
  }
  for (std::size_t i = 0; i < m.functions.size(); i += 3) m.functions[i].end = m.functions[i].start;
  std::erase_if(m.functions, [](const Function& f) { return f.end == f.start; });
  expect_same_answers(db, m, heads);
  const Function added[] = {{m.functions[4].end, m.functions[4].end + 1, "added"},
                            {0x1000 - 8, 0x1000, std::nullopt}};
  for (const Function& f : added) {
    db.add_function(f.start, f.end, f.name);
    m.functions.push_back(f);
  }
  std::sort(m.functions.begin(), m.functions.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  expect_same_answers(db, m, heads);
  ASSERT_EQ(db.function_count(), m.functions.size());
  for (std::size_t n = 0; n < m.functions.size(); ++n)
    EXPECT_EQ(db.function_at(n)->start_ea, m.functions[n].start);
  EXPECT_EQ(db.function_at(m.functions.size()), nullptr);
}

}  // namespace
}  // namespace brenk
