#include "upload/digest.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "support/faults.hpp"

namespace upload {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces hash as the bytes they make when joined.
  EXPECT_EQ(sha256({"a", "", "bc"}), sha256({"abc"}));
}

TEST(Gzip, HeaderIsFixedAndTheMemberInflatesBack) {
  std::string input;
  for (int i = 0; i < 50000; ++i) input += std::to_string(i * 7919 % 1000) + ",";
  for (const std::string& text : {std::string(), std::string("x"), input}) {
    const std::string gz = gzip_bytes(text);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    auto back = gunzip_bytes(gz, 1 << 24);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, text);
  }
  // Empty input: CRC-32 and length in the trailer are both zero.
  const std::string empty = gzip_bytes("");
  EXPECT_EQ(empty.substr(empty.size() - 8), std::string(8, '\0'));
}

// No memory for the compressor: no empty member comes back, and the next call, with memory
// back, makes one and compresses. Whatever this thread compressed before, each call needs a
// compressor of its own.
TEST(Gzip, AFailureToMakeTheCompressorThrowsAndTheNextCallMakesItAgain) {
  (void)gzip_bytes("a compressor made before");
  const testing_support::CompressorFails no_memory(1);
  std::string got;
  try {
    got = "gave " + std::to_string(gzip_bytes("some text").size()) + " bytes";
  } catch (const std::bad_alloc&) {
    got = "no memory";
  }
  const auto back = gunzip_bytes(gzip_bytes("some text"), 100);
  EXPECT_EQ(got + ", then " + (back.ok() ? *back : back.error()), "no memory, then some text");
}

TEST(Gzip, InflatingRefusesDamageAndOversizedContent) {
  const std::string gz = gzip_bytes(std::string(100000, 'a'));
  EXPECT_FALSE(gunzip_bytes("not gzip at all, not at all", 1000).ok());
  EXPECT_FALSE(gunzip_bytes(gz.substr(0, gz.size() - 5), 1 << 20).ok());
  EXPECT_FALSE(gunzip_bytes(gz + "x", 1 << 20).ok());
  auto capped = gunzip_bytes(gz, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "gzip content too large");
}

}  // namespace
}  // namespace upload
