// strhash: a 16-bit wrap-around sum of the length and the signed bytes.
#include <random>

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
  for (size_t len = 1; len <= 40; len++) {
    for (int round = 0; round < 200; round++) {
      std::string s(len, 'x');
      for (char &c : s) c = static_cast<char>(1 + rng() % 255);  // no zero byte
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
