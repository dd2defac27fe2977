// Pieces made on several threads come out in the order they were claimed,
// and a failure on either side stops the rest and comes out of the call.
#include "report/ordered_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace brenk {
namespace {

struct Case {
  const char* name;
  std::size_t threads;
  std::size_t ahead;
  int pieces;
};

// Piece n is "n;", made slowly now and then so that later pieces are ready
// before earlier ones.
void make_piece(int n, std::string& text) {
  if (n % 7 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  text += std::to_string(n) + ";";
}

TEST(OrderedPieces, HandsOnEveryPieceInClaimOrder) {
  const Case cases[] = {
      {"no helper: the calling thread makes them", 0, 4, 50},
      {"one helper", 1, 1, 50},
      {"many helpers, few ahead", 8, 2, 200},
      {"many helpers, many ahead", 8, 16, 200},
      {"nothing to make", 4, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int next = 0;
    std::string got;
    std::size_t most_ahead = 0;
    std::atomic<int> taken = 0;  // read by the helpers' claims
    make_in_order<int>(
        c.threads, c.ahead,
        [&]() -> std::optional<int> {
          if (next == c.pieces) return std::nullopt;
          // Claimed and not yet taken: never more than `ahead`.
          most_ahead = std::max(most_ahead, static_cast<std::size_t>(next - taken + 1));
          return next++;
        },
        make_piece,
        [&](std::string_view text) {
          got += text;
          ++taken;
        });
    std::string wanted;
    for (int n = 0; n < c.pieces; ++n) wanted += std::to_string(n) + ";";
    EXPECT_EQ(got, wanted);
    if (c.threads > 0) {
      EXPECT_LE(most_ahead, c.ahead);
    }
  }
}

TEST(OrderedPieces, AFailureStopsTheRestAndIsThrownOn) {
  for (const bool in_make : {true, false}) {
    SCOPED_TRACE(in_make ? "make fails" : "take fails");
    int next = 0;
    int taken = 0;
    EXPECT_THROW(make_in_order<int>(
                     4, 8,
                     [&]() -> std::optional<int> {
                       if (next == 100000) return std::nullopt;
                       return next++;
                     },
                     [&](int n, std::string& text) {
                       if (in_make && n == 20) throw std::runtime_error("make");
                       text = std::to_string(n);
                     },
                     [&](std::string_view) {
                       if (!in_make && taken == 20) throw std::runtime_error("take");
                       ++taken;
                     }),
                 std::runtime_error);
    // Stopped long before the end; nothing after the failed piece was taken.
    EXPECT_LT(next, 100000);
    EXPECT_LE(taken, 20);
  }
}

}  // namespace
}  // namespace brenk
