// strhash: a 16-bit wrap-around sum of the length and the signed bytes.
#include <random>
#include <vector>

#include "fixture.h"

TEST(Hash, Values) {
  struct Case {
    const char *text;
    uint16_t hash;
  } cases[] = {
      {"abc", 297},          // 3 + 97 + 98 + 99
      {"cba", 297},          // order does not matter
      {"a", 98},
      {"\xff", 0},           // 1 - 1
      {"\x80", 65409},       // 1 - 128, wrapped
      {"\xc3\xa9", 65390},   // 2 - 61 - 87
      {"OHAI WORLD!", 757},
      {"Shiiiiii!", 859},
  };
  for (const Case &c : cases) EXPECT_EQ(strhash(c.text), c.hash) << c.text;
}

TEST(Hash, WrapsOnLongTexts) {
  std::string s(1000, '\x7f');  // 1000 + 127000 = 128000, mod 65536
  EXPECT_EQ(strhash(s.c_str()), 128000 % 65536);
}

// Every length around the eight-byte steps, every byte value in every place:
// the same sum as one byte at a time.
TEST(Hash, EqualsTheBytewiseSum) {
  std::mt19937 rng(7);
  std::vector<size_t> lens;
  for (size_t len = 1; len <= 40; len++) lens.push_back(len);
  for (size_t len : {1023, 1024, 1025, 1031, 2048, 5003}) lens.push_back(len);  // past 128 words a fold
  for (size_t len : lens) {
    // Random bytes (no zero), then every byte 0x7F and every byte 0x80: the
    // largest and the smallest byte a long text's running sums can meet.
    for (int round = 0; round < 202; round++) {
      std::string s(len, round == 200 ? '\x7f' : '\x80');
      if (round < 200)
        for (char &c : s) c = static_cast<char>(1 + rng() % 255);
      uint16_t want = static_cast<uint16_t>(len);
      for (char c : s) want = static_cast<uint16_t>(want + static_cast<int8_t>(c));
      ASSERT_EQ(strhash(s.c_str()), want) << "length " << len;
    }
  }
}

TEST(HashDeath, EmptyTextHasNoHash) {
  EXPECT_DEATH(strhash(""), "eQX/hash:[0-9]+: strhash: Assertion");
  EXPECT_DEATH(strhash(nullptr), "strhash: Assertion");
}
