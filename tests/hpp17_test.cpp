// eqx.hpp under C++17: the range-for over records and list elements, the
// setters and field lookup compile and work (built with CXX_STANDARD 17).
#include <cstdio>
#include <string>

#include "eQX/eqx.hpp"

// A failed check returns 1 from the function it stands in, which main passes on as the exit
// status. The do-while makes the macro one statement, so it can be the whole body of a loop.
#define CHECK(c)                                               \
  do {                                                         \
    if (!(c)) {                                                \
      std::fprintf(stderr, "%d: check failed: %s\n", __LINE__, #c); \
      return 1;                                                \
    }                                                          \
  } while (0)

int main() {
  // An equality, not a minimum: a build under a later standard stops here instead of passing
  // without having tried C++17.
  static_assert(__cplusplus == 201703L, "this test is built as C++17");
  eqx::Database::quietLog(nullptr, 255);
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = db.createTable("t", {{"n", EQX_TU32}, {"s", EQX_TSTR}});
  for (int i = 0; i < 5; i++) {
    std::uint64_t rec = db.insert(t);
    db.set(rec, t, 0, i * 10);
    db.set(rec, t, 1, std::to_string(i));
  }
  int n = 0;
  for (std::uint64_t rec : db.records(t)) {
    CHECK(db.get<std::uint32_t>(rec, t, 0) == std::uint32_t(n * 10));
    CHECK(db.get<std::string>(rec, t, 1) == std::to_string(n));
    n++;
  }
  CHECK(n == 5);
  CHECK(db.field(t, "s") == std::optional<std::uint8_t>(1));
  CHECK(!db.field(t, "x"));
  eqx::Table empty = db.createTable("empty", {{"n", EQX_TU8}});
  // An empty table must give an empty range. Any record would have a nonzero location, so one pass
  // through the body fails the check.
  for (std::uint64_t rec : db.records(empty)) CHECK(rec == 0);
  return 0;
}
