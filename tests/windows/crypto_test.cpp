/*
 * Checks SHA-256 digests against fixed answers and random values by their shape.
 */
#include <gtest/gtest.h>

#include "collector/base/sha256.hpp"

namespace {

TEST(WindowsCrypto, Sha256ThroughBCrypt) {
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  base::Sha256 h;
  // One million bytes go in as 1 and then 999999, so the second update starts inside a partly
  // filled 64-byte block.
  std::string million(1000000, 'a');
  h.Update(million.substr(0, 1));
  h.Update(million.substr(1));
  EXPECT_EQ(h.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The object is reset after a digest.
  h.Update("abc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WindowsCrypto, RandomBytesAndUuid) {
  auto a = base::RandomBytes(32);
  auto b = base::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto id = base::NewUUID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // Index 14 is the version digit, after 8 hex digits, a dash, 4 more and a dash.
  EXPECT_EQ((*id)[14], '4');
}

}  // namespace
