// List index: the worked ten-element example, iteration and random-access
// tables, short lists, ties, appends at the end, damaged pages, and a model
// test against a plain array.
#include <random>

#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;

namespace {

// Ten 8-byte elements in a fresh memory image: pages at 39, 98 and 157.
struct TenList : testing::Test {
  Db db;
  uint64_t list = 0;
  uint64_t e[10] = {};
  const uint64_t P1 = 39, P2 = 98, P3 = 157;
  void SetUp() override {
    list = eqx_liMk(db.get(), 8, 0, 0);
    for (uint64_t &el : e) el = eqx_liAdd(db.get(), list);
  }
  eqx_iter iter(uint64_t data, uint64_t loc) {
    eqx_iter it;
    EXPECT_EQ(eqx_liIterinit(db.get(), list, &it), 0);
    it.data = data;
    it.loc = loc;
    return it;
  }
  // The page that holds element k.
  uint64_t pageOf(uint64_t k) const { return k < 4 ? P1 : k < 8 ? P2 : P3; }
  // The iterator is on position data: its page is that of element data - 1.
  void expectAt(const eqx_iter &it, uint64_t data) const {
    EXPECT_EQ(it.data, data);
    EXPECT_EQ(it.loc, data == 0 ? P1 : pageOf(data - 1));
  }
};

int8_t refuseGrowth(void *, uint64_t) { return -1; }

}  // namespace

TEST_F(TenList, WorkedExampleLayout) {
  const uint64_t expected[10] = {42, 50, 58, 66, 101, 109, 117, 125, 160, 168};
  for (int k = 0; k < 10; k++) EXPECT_EQ(e[k], expected[k]) << k;
  EXPECT_EQ(list, P1);
  EXPECT_EQ(eqxt::dataEnd(db.get()), 216u);
  struct Row {
    uint64_t page;
    uint8_t marker, used;
    uint64_t back, next, anchor;
  } rows[] = {{P1, 76, 4, P3, P2, 10}, {P2, 108, 4, P1, P3, P1}, {P3, 108, 2, P2, 0, P1}};
  for (const Row &r : rows) {
    EXPECT_EQ(db->map[r.page], r.marker);
    EXPECT_EQ(db->map[r.page + 1], 8);
    EXPECT_EQ(db->map[r.page + 2], r.used);
    EXPECT_EQ(get64(db.get(), r.page + 35), r.back) << r.page;
    EXPECT_EQ(get64(db.get(), r.page + 43), r.next) << r.page;
    EXPECT_EQ(get64(db.get(), r.page + 51), r.anchor) << r.page;
  }
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 10u);
}

TEST_F(TenList, IterationBothWays) {
  eqx_iter it = iter(0, P1);
  for (int k = 0; k < 10; k++) {
    ASSERT_EQ(eqx_liIterate(&it), e[k]) << k;
    expectAt(it, k + 1);
  }
  EXPECT_EQ(eqx_liIterate(&it), 0u);
  expectAt(it, 10);
  EXPECT_EQ(eqx_liIteratecur(&it), e[9]);
  for (int k = 9; k >= 0; k--) {
    ASSERT_EQ(eqx_liIterateback(&it), e[k]) << k;
    expectAt(it, k);
  }
  EXPECT_EQ(eqx_liIterateback(&it), 0u);  // P1's back word names P3 but is not followed
  expectAt(it, 0);
  EXPECT_EQ(eqx_liIteratecur(&it), e[0]);
}

TEST_F(TenList, RandomAccessRoutes) {
  struct Row {
    uint64_t fromData, fromLoc, pos;
    int result;  // element number, or -1 for 0
    uint64_t afterData;
    int lines;   // "obtaining" messages: 2 after a restart
  } rows[] = {
      {0, P1, 9, 9, 9, 1},  {9, P3, 2, 2, 2, 2},   {2, P1, 9, 9, 9, 1},
      {9, P3, 8, 8, 8, 1},  {0, P1, 4, 4, 4, 1},   {0, P1, 5, 5, 5, 1},
      {10, P3, 5, 5, 5, 2}, {10, P3, 6, 6, 6, 1},  {0, P1, 10, -1, 9, 1},
      {0, P1, 11, -1, 8, 1}, {0, P1, 12, -1, 8, 1},
  };
  for (const Row &r : rows) {
    eqx_iter it = iter(r.fromData, r.fromLoc);
    LogCapture log(5);
    EXPECT_EQ(eqx_liIterget(&it, r.pos), r.result < 0 ? 0 : e[r.result])
        << r.fromData << " -> " << r.pos;
    expectAt(it, r.afterData);
    EXPECT_EQ(log.lines().size(), size_t(r.lines)) << r.fromData << " -> " << r.pos;
    EXPECT_TRUE(log.has("LINDEX: obtaining element " + std::to_string(r.pos) + "\n"));
  }
}

TEST_F(TenList, TurningRoundAnywhereFollowsThePositionModel) {
  eqx_iter it = iter(0, P1);
  for (int k = 0; k < 4; k++) eqx_liIterate(&it);
  EXPECT_EQ(eqx_liIterateback(&it), e[3]);
  it = iter(0, P1);
  for (int k = 0; k < 4; k++) eqx_liIterate(&it);
  EXPECT_EQ(eqx_liIterget(&it, 5), e[5]);
  it = iter(0, P1);
  EXPECT_EQ(eqx_liIterget(&it, 8), e[8]);
  EXPECT_EQ(eqx_liIteratecur(&it), e[7]);
  EXPECT_EQ(eqx_liIterate(&it), e[8]);
  it = iter(0, P1);
  EXPECT_EQ(eqx_liIterget(&it, 8), e[8]);
  EXPECT_EQ(eqx_liIterateback(&it), e[7]);
  expectAt(it, 7);
  // After a failed lookup the iterator still stands on a real position.
  it = iter(0, P1);
  EXPECT_EQ(eqx_liIterget(&it, 11), 0u);
  EXPECT_EQ(eqx_liIterate(&it), e[8]);
  EXPECT_EQ(eqx_liIterateback(&it), e[8]);
  EXPECT_EQ(eqx_liIterateback(&it), e[7]);
}

TEST_F(TenList, GetByPosition) {
  for (int k = 0; k < 10; k++) EXPECT_EQ(eqx_liGet(db.get(), list, k), e[k]) << k;
  for (uint64_t past : {10u, 11u, 12u, 1000u}) EXPECT_EQ(eqx_liGet(db.get(), list, past), 0u);
  EXPECT_EQ(eqx_liGet(db.get(), list, UINT64_MAX), 0u);
}

TEST_F(TenList, AppendAfterTheEndIsFoundByTheNextStep) {
  eqx_iter it = iter(0, P1);
  while (eqx_liIterate(&it) != 0) {}
  uint64_t e10 = eqx_liAdd(db.get(), list);  // room on P3
  EXPECT_EQ(e10, P3 + 3 + 16);
  EXPECT_EQ(eqx_liIterate(&it), e10);
  eqx_liAdd(db.get(), list);
  EXPECT_EQ(eqx_liIterate(&it), P3 + 3 + 24);
  uint64_t e12 = eqx_liAdd(db.get(), list);  // opens a fourth page
  EXPECT_EQ(eqx_liIterate(&it), 0u + e12);
  EXPECT_EQ(eqx_liIterate(&it), 0u);
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 13u);
}

TEST_F(TenList, AppendThroughAnIteratorAnywhere) {
  for (uint64_t start : {0u, 5u, 10u}) {
    eqx_iter it = iter(0, P1);
    eqx_liIterget(&it, start < 10 ? start : 9);
    if (start == 10) eqx_liIterate(&it);
    uint64_t n = eqx_liGetnum(db.get(), list);
    uint64_t added = eqx_liIteradd(&it);
    ASSERT_NE(added, 0u);
    EXPECT_EQ(eqx_liGetnum(db.get(), list), n + 1);
    EXPECT_EQ(it.data, n);  // the iterator stands on the new element
    EXPECT_EQ(eqx_liIterate(&it), added);
    EXPECT_EQ(eqx_liGet(db.get(), list, n), added);
  }
}

TEST(ListIndex, NewListIsEmpty) {
  Db db;
  uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 0u);
  EXPECT_EQ(eqx_liGet(db.get(), list, 0), 0u);
  eqx_iter it;
  ASSERT_EQ(eqx_liIterinit(db.get(), list, &it), 0);
  EXPECT_EQ(eqx_liIterate(&it), 0u);
  EXPECT_EQ(eqx_liIterateback(&it), 0u);
  EXPECT_EQ(eqx_liIteratecur(&it), list + 3);
  EXPECT_EQ(eqx_liIterget(&it, 0), 0u);
  EXPECT_EQ(db->map[list], 76);
  EXPECT_EQ(eqxt::dataEnd(db.get()) - list, 59u);
}

TEST(ListIndex, FifthAppendOpensTheSecondPage) {
  Db db;
  uint64_t list = eqx_liMk(db.get(), 16, 0, 0);
  for (int k = 0; k < 4; k++) eqx_liAdd(db.get(), list);
  EXPECT_EQ(get64(db.get(), list + 3 + 64), 0u);      // back
  EXPECT_EQ(get64(db.get(), list + 11 + 64), 0u);     // next
  uint64_t page = eqxt::dataEnd(db.get());
  LogCapture log(5);
  EXPECT_EQ(eqx_liAdd(db.get(), list), page + 3);
  EXPECT_TRUE(log.has("LINDEX: Creating Page\n"));
  EXPECT_EQ(get64(db.get(), list + 3 + 64), page);
  EXPECT_EQ(get64(db.get(), list + 11 + 64), page);
  EXPECT_EQ(get64(db.get(), page + 3 + 64), list);    // back names the head
  EXPECT_EQ(get64(db.get(), page + 19 + 64), list);   // anchor names the head
  EXPECT_EQ(db->map[page], 108);
  EXPECT_EQ(db->map[page + 1], 16);
}

TEST(ListIndex, OnePageLists) {
  Db db;
  uint64_t two = eqx_liMk(db.get(), 8, 0, 0);
  uint64_t a = eqx_liAdd(db.get(), two), b = eqx_liAdd(db.get(), two);
  EXPECT_EQ(eqx_liGet(db.get(), two, 1), b);  // the jump lands on the head itself
  EXPECT_EQ(eqx_liGet(db.get(), two, 0), a);
  EXPECT_EQ(eqx_liGet(db.get(), two, 2), 0u);
  uint64_t three = eqx_liMk(db.get(), 8, 0, 0);
  uint64_t t0 = eqx_liAdd(db.get(), three);
  eqx_liAdd(db.get(), three);
  eqx_liAdd(db.get(), three);
  eqx_iter it;
  eqx_liIterinit(db.get(), three, &it);
  eqx_liIterate(&it);
  eqx_liIterate(&it);
  EXPECT_EQ(eqx_liIterget(&it, 0), t0);  // restart without a second page
}

TEST(ListIndex, MissingHeadMarker) {
  Db db;
  uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
  for (int k = 0; k < 5; k++) eqx_liAdd(db.get(), list);
  uint64_t second = get64(db.get(), list + 43);
  uint64_t end = eqxt::dataEnd(db.get());
  LogCapture log(5);
  EXPECT_EQ(eqx_liGetnum(db.get(), second), 1u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  EXPECT_TRUE(log.has("indexIter: Location does not have identifier, database corrupted!\n"));
  EXPECT_EQ(eqx_liGet(db.get(), second, 0), 0u);
  EXPECT_EQ(eqx_liAdd(db.get(), second), 0u);
  eqx_iter it{};
  it.data = 77;
  EXPECT_EQ(eqx_liIterinit(db.get(), second, &it), 1);
  EXPECT_EQ(it.data, 77u);  // untouched
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  EXPECT_EQ(eqxt::dataEnd(db.get()), end);
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 5u);
}

TEST(ListIndex, AppendWithoutSpaceLeavesTheListAsItWas) {
  Db db;
  uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
  for (int k = 0; k < 4; k++) eqx_liAdd(db.get(), list);
  auto real = db->resize;
  db->resize = refuseGrowth;
  eqxt::put64(db.get(), 7, db->size - 10);
  eqx_iter it;
  eqx_liIterinit(db.get(), list, &it);
  eqx_liIterate(&it);
  eqx_liIterate(&it);
  const eqx_iter before = it;
  LogCapture log(5);
  EXPECT_EQ(eqx_liIteradd(&it), 0u);
  EXPECT_TRUE(log.has("Lindex: Allocation failed, aborting.\n"));
  EXPECT_TRUE(log.has("Lindex: Failed to allocate new page\n"));
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 4u);
  EXPECT_EQ(it.data, before.data);  // a failed append leaves the iterator where it was
  EXPECT_EQ(it.loc, before.loc);
  EXPECT_EQ(eqx_liIterate(&it), list + 3 + 16);
  db->resize = real;
  EXPECT_NE(eqx_liIteradd(&it), 0u);  // the same append works once there is space
  EXPECT_EQ(eqx_liGetnum(db.get(), list), 5u);
}

TEST(ListIndexDeath, Preconditions) {
  Db db;
  EXPECT_DEATH(eqx_liMk(db.get(), 0, 0, 0), "eQX/listIndex:[0-9]+: eqx_liMk: Assertion");
  EXPECT_DEATH(eqx_liAdd(db.get(), 0), "eqx_liAdd: Assertion");
  EXPECT_DEATH(eqx_liIterinit(db.get(), 39, nullptr), "eqx_liIterinit: Assertion");
  EXPECT_DEATH(eqx_liIterate(nullptr), "eqx_liIterate: Assertion");
}

// Random appends, steps both ways, current and random access, checked
// against a plain array that follows the position model.
TEST(ListIndex, ModelTest) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 20; round++) {
    Db db;
    const uint8_t s = static_cast<uint8_t>(1 + rng() % 16);
    uint64_t list = eqx_liMk(db.get(), s, 0, 0);
    std::vector<uint64_t> elems;
    const int initial = static_cast<int>(rng() % 40);
    for (int k = 0; k < initial; k++) elems.push_back(eqx_liAdd(db.get(), list));
    eqx_iter it;
    ASSERT_EQ(eqx_liIterinit(db.get(), list, &it), 0);
    uint64_t pos = 0;
    auto pageOf = [&](uint64_t k) { return elems[k] - 3 - s * (k % 4); };
    for (int step = 0; step < 400; step++) {
      const uint64_t n = elems.size();
      switch (rng() % 6) {
        case 0:  // append elsewhere
          elems.push_back(eqx_liAdd(db.get(), list));
          ASSERT_NE(elems.back(), 0u);
          break;
        case 1: {  // append through this iterator
          uint64_t got = eqx_liIteradd(&it);
          ASSERT_NE(got, 0u);
          elems.push_back(got);
          pos = n;
          break;
        }
        case 2:
          ASSERT_EQ(eqx_liIterate(&it), pos < n ? elems[pos] : 0) << "forward at " << pos;
          if (pos < n) pos++;
          break;
        case 3:
          ASSERT_EQ(eqx_liIterateback(&it), pos > 0 ? elems[pos - 1] : 0) << "back at " << pos;
          if (pos > 0) pos--;
          break;
        case 4:
          ASSERT_EQ(eqx_liIteratecur(&it), n == 0 ? list + 3 : elems[pos > 0 ? pos - 1 : 0]);
          break;
        default: {
          uint64_t target = rng() % (n + 3);
          uint64_t got = eqx_liIterget(&it, target);
          ASSERT_EQ(got, target < n ? elems[target] : 0) << "get " << target << " from " << pos;
          if (target < n) pos = target;
          else pos = it.data;  // a failed lookup may move it, onto a real position
          ASSERT_LE(pos, n);
          break;
        }
      }
      ASSERT_EQ(it.data, pos);
      ASSERT_EQ(it.loc, pos == 0 ? list : pageOf(pos - 1)) << "step " << step;
    }
    ASSERT_EQ(eqx_liGetnum(db.get(), list), elems.size());
  }
}

// Batch forms give the one-at-a-time answers and leave the same iterator
// state, from any starting position and for any batch size.
TEST(ListIndexBatch, EqualsOneAtATime) {
  for (uint64_t count : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 1001u}) {
    Db db;
    const uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
    for (uint64_t k = 0; k < count; k++) eqxt::put64(db.get(), eqx_liAdd(db.get(), list), k * 3 + 1);
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 2000u}) {
      for (uint64_t start : {uint64_t{0}, uint64_t{2}, count / 2}) {
        eqx_iter one, many;
        eqx_liIterinit(db.get(), list, &one);
        if (start > 0 && start < count) {
          eqx_liIterget(&one, start);
        }
        many = one;
        std::vector<uint64_t> locs(n);
        std::vector<uint64_t> copies(n);
        for (;;) {
          eqx_iter copyIt = many;
          const uint32_t got = eqx_liIteraten(&many, locs.data(), n);
          ASSERT_EQ(eqx_liReadn(&copyIt, copies.data(), n), got);
          EXPECT_EQ(copyIt.data, many.data);
          EXPECT_EQ(copyIt.loc, many.loc);
          for (uint32_t i = 0; i < got; i++) {
            ASSERT_EQ(locs[i], eqx_liIterate(&one)) << count << "/" << n << " from " << start;
            ASSERT_EQ(copies[i], eqxt::get64(db.get(), locs[i]));
          }
          ASSERT_EQ(many.data, one.data) << count << "/" << n;
          ASSERT_EQ(many.loc, one.loc) << count << "/" << n;
          if (got < n) break;
        }
        EXPECT_EQ(eqx_liIterate(&one), 0u);
      }
    }
    EXPECT_EQ(eqx_errGet(db.get()), 0);
  }
}

TEST(ListIndexBatch, AddnEqualsRepeatedAddsToTheByte) {
  Db one, many;
  const uint64_t a = eqx_liMk(one.get(), 12, 0, 0), b = eqx_liMk(many.get(), 12, 0, 0);
  std::vector<uint64_t> locs(777);
  for (uint32_t chunk : {1u, 3u, 4u, 9u, 760u}) {
    for (uint32_t k = 0; k < chunk; k++) locs[k] = eqx_liAdd(one.get(), a);
    std::vector<uint64_t> got(chunk);
    ASSERT_EQ(eqx_liAddn(many.get(), b, chunk, got.data()), chunk);
    for (uint32_t k = 0; k < chunk; k++) ASSERT_EQ(got[k], locs[k]);
  }
  ASSERT_EQ(eqxt::dataEnd(one.get()), eqxt::dataEnd(many.get()));
  EXPECT_EQ(std::memcmp(one->map, many->map, eqxt::dataEnd(one.get())), 0);
  EXPECT_EQ(eqx_liAddn(many.get(), b, 5, nullptr), 5u);
  EXPECT_EQ(eqx_liGetnum(many.get(), b), 777u + 5u);
  LogCapture log(5);
  EXPECT_EQ(eqx_liAddn(many.get(), b + 1, 5, nullptr), 0u);  // not a head page
  EXPECT_EQ(eqx_errGet(many.get()), EQX_ECORRUPT);
}

// Every batch call stops where eqx_liIterate stops, with its code and
// iterator state, whichever word of the second page is damaged.
TEST(ListIndexBatch, DamagedChainStopsWhereTheSingleCallsStop) {
  struct Case {
    const char *what;
    uint64_t word;  // offset in the second page (element size 8)
    uint64_t value;
    int single;     // what eqx_liIterate hands out
  } cases[] = {
      {"next word far outside", 43, 1ull << 40, 8},
      {"anchor names no head", 51, 12345, 8},
      {"anchor names the page itself", 51, 0, 8},  // set below to the page's own location
  };
  for (const Case &c : cases) {
    for (uint32_t n : {1u, 3u, 5u, 64u}) {
      Db db;
      const uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
      for (int k = 0; k < 20; k++) eqxt::put64(db.get(), eqx_liAdd(db.get(), list), 100 + k);
      const uint64_t second = eqxt::get64(db.get(), list + 43);  // the head's next word
      eqxt::put64(db.get(), second + c.word, c.value != 0 ? c.value : second);
      eqx_iter one, many, copies;
      eqx_liIterinit(db.get(), list, &one);
      many = copies = one;
      std::vector<uint64_t> want;
      for (uint64_t e; (e = eqx_liIterate(&one)) != 0;) want.push_back(e);
      const uint8_t code = eqx_errGet(db.get());
      EXPECT_EQ(code, EQX_ECORRUPT) << c.what;
      EXPECT_EQ(static_cast<int>(want.size()), c.single) << c.what;
      std::vector<uint64_t> got, read;
      std::vector<uint64_t> buf(n);
      for (uint32_t k; (k = eqx_liIteraten(&many, buf.data(), n)) != 0;) got.insert(got.end(), buf.begin(), buf.begin() + k);
      EXPECT_EQ(eqx_errGet(db.get()), code) << c.what << " /" << n;
      for (uint32_t k; (k = eqx_liReadn(&copies, buf.data(), n)) != 0;) read.insert(read.end(), buf.begin(), buf.begin() + k);
      EXPECT_EQ(eqx_errGet(db.get()), code) << c.what << " /" << n;
      EXPECT_EQ(got, want) << c.what << " /" << n;
      ASSERT_EQ(read.size(), want.size()) << c.what << " /" << n;
      for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(read[k], eqxt::get64(db.get(), want[k])) << c.what;
      EXPECT_EQ(many.data, one.data) << c.what;
      EXPECT_EQ(many.loc, one.loc) << c.what;
      EXPECT_EQ(copies.data, one.data) << c.what;
    }
  }
}

// Long lists answer random positions from the handle's page directory: the
// same slots, the same iterator state and the same messages as the walk,
// after appends and after reopening; damage never gives a wrong slot.
TEST(ListIndexDirectory, RandomPositionsMatchTheWalk) {
  eqxt::TempDir dir;
  const std::string path = dir.path("long.db");
  eQX *db = eqx_open(path.c_str());
  const uint64_t list = eqx_liMk(db, 8, 0, 0);
  for (int k = 0; k < 3000; k++) eqx_liAdd(db, list);
  // The model: the n-th answer of a forward walk, and the walk's state then.
  auto model = [&](eQX *d, uint64_t count) {
    std::vector<std::pair<uint64_t, eqx_iter>> m;
    eqx_iter it;
    eqx_liIterinit(d, list, &it);
    for (uint64_t n = 0; n < count; n++) {
      const uint64_t slot = eqx_liIterate(&it);
      eqx_iter state = it;
      state.data = n;  // a jump to n leaves the position at n, on the page of n - 1
      if (n % 4 != 0 || n == 0) state.loc = slot - 3 - 8 * (n % 4);
      m.emplace_back(slot, state);
    }
    return m;
  };
  std::mt19937 rng(31);
  auto check = [&](eQX *d, uint64_t count) {
    const auto m = model(d, count);
    eqx_iter it;
    eqx_liIterinit(d, list, &it);
    for (int q = 0; q < 3000; q++) {
      const uint64_t n = rng() % count;
      ASSERT_EQ(eqx_liIterget(&it, n), m[n].first) << "position " << n;
      ASSERT_EQ(it.data, n);
      if (n % 4 != 0 || n == 0) {
        ASSERT_EQ(it.loc, m[n].second.loc) << "position " << n;
      }
      ASSERT_EQ(eqx_liGet(d, list, n), m[n].first);
    }
    ASSERT_EQ(eqx_liIterget(&it, count), 0u) << "past the end";
    EXPECT_EQ(eqx_errGet(d), 0);
  };
  check(db, 3000);
  for (int k = 0; k < 1001; k++) eqx_liAdd(db, list);  // the directory grows with the list
  check(db, 4001);
  {  // the walk's messages: started again from the head, it announces twice
    eqx_iter it;
    eqx_liIterinit(db, list, &it);
    eqx_liIterget(&it, 3000);
    LogCapture log(5);
    eqx_liIterget(&it, 10);
    EXPECT_EQ(log.lines().size(), 2u) << log.text();
    log.clear();
    eqx_liIterget(&it, 12);
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
  }
  eqx_close(db);
  db = eqx_open(path.c_str());
  check(db, 4001);
  // Damage the chain behind page 500: positions either answer their true
  // slot or nothing, never another slot.
  const auto m = model(db, 4001);
  const uint64_t page500 = m[2000].first - 3;
  std::memset(db->map + page500, 'x', 3);
  eqx_iter it;
  eqx_liIterinit(db, list, &it);
  for (uint64_t n = 0; n < 4001; n += 7) {
    const uint64_t got = eqx_liIterget(&it, n);
    if (got != 0) {
      ASSERT_EQ(got, m[n].first) << "position " << n;
    }
    if (n / 4 == 500) {
      EXPECT_EQ(got, 0u) << "the damaged page itself";
    }
  }
  eqx_close(db);
}

// A chain that loops back is never followed by the directory: lookups past
// the loop end (the walk, bounded by the count, decides) and never answer
// another element's slot.
TEST(ListIndexDirectory, ALoopingChainIsNotFollowed) {
  Db db;
  const uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
  std::vector<uint64_t> slots;
  for (int k = 0; k < 2000; k++) slots.push_back(eqx_liAdd(db.get(), list));
  const uint64_t page300 = slots[1200] - 3, page100 = slots[400] - 3;
  eqxt::put64(db.get(), page300 + 43, page100);  // page 300's next word names page 100
  eqx_iter it;
  eqx_liIterinit(db.get(), list, &it);
  for (uint64_t n = 0; n < 2000; n += 3) {
    const uint64_t got = eqx_liIterget(&it, n);
    if (got != 0) {
      ASSERT_EQ(got, slots[n]) << "position " << n;
    }
  }
  EXPECT_EQ(eqx_liIterget(&it, 1199), slots[1199]) << "before the loop";
}
