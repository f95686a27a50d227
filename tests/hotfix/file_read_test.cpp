/*
 * Tests that read_whole_file returns a file's exact bytes, that its errors carry the system's text
 * and errno, and that moving a ByteBuffer carries its contents over.
 */
#include "hotfix/file_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace hotfix {
namespace {

TEST(ReadWholeFile, ReadsSmallEmptyAndHugePageSizedFiles) {
  testing_support::TempDir dir;
  // 5u << 20 is 5,242,880 bytes. The i * 131 % 251 pattern fills it with varied bytes, so any
  // misplaced chunk would show up in the comparison.
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    testing_support::write_file(dir / "f", content);
    const auto r = read_whole_file(dir / "f");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->view() == content) << content.size();
  }
}

TEST(ReadWholeFile, GivesTheSystemsErrorText) {
  testing_support::TempDir dir;
  const auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(ByteBuffer, MovesOwnership) {
  ByteBuffer a(10);
  a.data()[0] = 'x';
  a.set_size(1);
  ByteBuffer b = std::move(a);
  EXPECT_EQ(b.view(), "x");
  EXPECT_EQ(a.size(), 0u);  // NOLINT: a moved-from buffer is empty
  a = std::move(b);
  EXPECT_EQ(a.view(), "x");
}

}  // namespace
}  // namespace hotfix
