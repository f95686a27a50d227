/*
 * Tests read_file, read_file_pages and InputFile against a TempDir of real files. They check that
 * content comes back byte for byte and that what is not a regular file is refused with an error
 * text and a ReadFailure kind. They also check that files over a size limit are stopped, both when
 * the file is opened and while it grows during a read.
 */
#include "base/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace base {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Folds success and failure into one string, so a single comparison checks either the content or
// the exact error text.
std::string content_of(const ReadResult<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error();
}
// Copies by data and size, so embedded NUL bytes survive the conversion.
std::string content_of(const ReadResult<PodVector<char>>& r) {
  return r.ok() ? std::string(r->data(), r->size()) : "error: " + r.error();
}

TEST(ReadFile, ReadsSmallEmptyAndHugePageSizedFilesIntoEitherBuffer) {
  TempDir dir;
  // 5 << 20 is 5,242,880 bytes. The i * 131 % 251 pattern repeats every 251 bytes, and 4096 is not
  // a multiple of 251, so a misplaced or repeated page would show.
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // Covers three cases: an empty file, three bytes with a NUL in the middle, and the 5 MiB file.
  for (const std::string& content : {std::string(), std::string("a\0b", 3), big}) {
    write_file(dir / "f", content);
    // Compared with == inside EXPECT_TRUE, so a failure prints only the streamed size, not
    // megabytes of content.
    EXPECT_TRUE(content_of(read_file(dir / "f")) == content) << content.size();
    EXPECT_TRUE(content_of(read_file_pages(dir / "f")) == content) << content.size();
  }
}

// Everything that is not a regular file is refused at once: a FIFO without a writer would
// block the open for ever, /dev/zero would never end.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // Strictly less than the buffer, because the copy below also takes the terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  write_file(dir / "plain", "x");
  // The link points at a name that is never created.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // Only what is not there at all is missing: a caller may put a new file in its place.
  constexpr ReadFailure kMissing = ReadFailure::Missing;
  constexpr ReadFailure kOther = ReadFailure::Other;
  constexpr ReadFailure kNotAFile = ReadFailure::NotAFile;
  struct Case {
    std::filesystem::path path;
    std::string error;
    ReadFailure failure;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)", kMissing},
      {dir / "dangling", "No such file or directory (os error 2)", kMissing},
      {dir / "plain" / "below", "Not a directory (os error 20)", kMissing},
      {dir.path(), "Is a directory (os error 21)", kOther},
      {dir / "fifo", "not a regular file", kNotAFile},
      {dir / "fifo-link", "not a regular file", kNotAFile},
      {dir / "zero", "not a regular file", kNotAFile},
      {"/dev/null", "not a regular file", kNotAFile},
      {dir / "sock", "No such device or address (os error 6)", kOther},  // cannot be opened
  };
  // Each case goes through both readers and through InputFile::open. A refusal here must never be
  // reported as too large.
  for (const Case& c : cases) {
    EXPECT_EQ(content_of(read_file(c.path)), "error: " + c.error) << c.path;
    EXPECT_EQ(content_of(read_file_pages(c.path)), "error: " + c.error) << c.path;
    EXPECT_EQ(read_file(c.path).failure(), c.failure) << c.path;
    const auto opened = InputFile::open(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path;
    EXPECT_EQ(opened.failure(), c.failure) << c.path;
    EXPECT_FALSE(opened.too_large()) << c.path;
  }
  // A read that fails once the file is open: this process's memory at address 0.
  const auto broken = read_file("/proc/self/mem");
  // Opening succeeds, but reading from offset 0 hits an unmapped address and fails with EIO.
  EXPECT_EQ(content_of(broken), "error: Input/output error (os error 5)");
  EXPECT_EQ(broken.failure(), kOther);
  ::close(sock);
}

TEST(ReadFile, RefusesAFileOverTheLimitWithoutReadingIt) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  EXPECT_EQ(content_of(read_file(dir / "ten", 10)), "0123456789");
  const auto over = read_file(dir / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.too_large());
  EXPECT_EQ(over.failure(), ReadFailure::TooLarge);
  EXPECT_EQ(over.error(), "file too large (over 9 bytes)");

  // A sparse 64 GB file costs no disk; reading it would cost 64 GB of memory.
  {
    const Fd fd(::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // 64 << 30 is 68,719,476,736 bytes. The shift is done in off_t rather than int.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
  }
  const auto sparse = read_file(dir / "sparse");
  ASSERT_FALSE(sparse.ok());
  EXPECT_TRUE(sparse.too_large());
  // With no limit given, the refusal names a 1 GiB limit.
  EXPECT_EQ(sparse.error(), "file too large (over 1 GiB)");
  // A 16,000,000-byte limit is far below the sparse size, so this is refused too.
  const auto pages = read_file_pages(dir / "sparse", 16'000'000);
  ASSERT_FALSE(pages.ok());
  EXPECT_TRUE(pages.too_large());
}

TEST(InputFile, StopsAFileThatGrowsPastTheLimitWhileItIsRead) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  // The file is 10 bytes at open, which is within the limit of 20.
  auto file = InputFile::open(dir / "f", 20);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->size_at_open(), 10u);
  {
    // Appending 100 bytes after the open makes the file 110 bytes, past the limit.
    std::ofstream more(dir / "f", std::ios::binary | std::ios::app);
    more << std::string(100, 'x');
  }
  std::string read;
  char buffer[64];
  // Reads until a failure. A zero-byte read would mean end of file was reached without the limit
  // stopping it.
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) {
      EXPECT_EQ(got.failure(), ReadFailure::TooLarge);
      EXPECT_EQ(got.error(), "file too large (over 20 bytes)");
      break;
    }
    ASSERT_NE(*got, 0u) << "the whole grown file was read";
    read.append(buffer, *got);
  }
  // Whatever arrived before the failure never exceeds the limit.
  EXPECT_LE(read.size(), 20u);
}

}  // namespace
}  // namespace base
