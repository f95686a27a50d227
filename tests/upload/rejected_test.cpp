#include "upload/rejected.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/json_io.hpp"
#include "support/engine_env.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/queue_file.hpp"
#include "upload/scan.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::Plant;
using testing_support::Planted;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::size_t kBlock = 4096;

// A file of whole blocks of real bytes, so that its length is what it takes on disk, written
// `age` seconds before a fixed moment (nanoseconds apart where asked).
void write_aged(const fs::path& path, std::size_t blocks, std::int64_t age, long nanoseconds = 0) {
  write_file(path, std::string(blocks * kBlock, 'b'));
  const timespec times[2] = {{1'700'000'000 - age, nanoseconds},
                             {1'700'000'000 - age, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names left in a folder, with "/" after a folder's.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string() +
                    (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RejectedFolder, KeepsTheNewestFilesWithinTheCapOldestFirstThenByName) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> left;
  } cases[] = {
      {"under the cap", 10 * kBlock, {"1-1.json", "1-2.json", "2-1.json", "3-1.json"}},
      {"exactly at the cap", 6 * kBlock, {"1-1.json", "1-2.json", "2-1.json", "3-1.json"}},
      // 1-2 is older than 1-1 and 2-1 by a nanosecond, whatever its name.
      {"one block over", 5 * kBlock, {"1-1.json", "2-1.json", "3-1.json"}},
      // 1-1 and 2-1 are of one moment: the name decides.
      {"on a tie the name decides", 4 * kBlock, {"2-1.json", "3-1.json"}},
      {"only the newest fits", 3 * kBlock, {"3-1.json"}},
      {"none fits", kBlock, {}},
      {"no room at all", 0, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path folder = dir / "rejected";
    write_aged(folder / "3-1.json", 3, 10);
    write_aged(folder / "2-1.json", 1, 50);
    write_aged(folder / "1-1.json", 1, 50);
    write_aged(folder / "1-2.json", 1, 51, 999'999'999);
    cap_rejected_folder(folder, c.cap);
    EXPECT_EQ(names_in(folder), c.left) << c.name;
  }
}

// Whatever else stands in the folder is neither counted nor touched, and no link is followed:
// with no room at all, only the program's own files go.
TEST(RejectedFolder, CountsAndRemovesOnlyItsOwnRegularFiles) {
  for (const Plant plant : testing_support::kEveryPlant) {
    if (!testing_support::can_plant(plant)) continue;
    TempDir dir;
    const fs::path folder = dir / "rejected";
    write_aged(folder / "1-1.json", 1, 100);
    const Planted planted(plant, folder / "1-2.json", dir.path());
    write_file(folder / "notes.txt", std::string(8 * kBlock, 'n'));  // not a refused batch's name
    write_file(folder / "1.2.json", "x");                            // "12.json" would be ours
    write_file(folder / ".1-3.json.77.tmp", "being written");
    fs::create_directories(folder / "old" / "deeper");
    write_file(folder / "old" / "1-4.json", std::string(kBlock, 'o'));
    write_aged(folder / "1-5.json", 1, 1);

    cap_rejected_folder(folder, kBlock);
    EXPECT_EQ(planted.changes(), "") << plant_name(plant);
    const std::string planted_name = plant == Plant::Folder ? "1-2.json/" : "1-2.json";
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{".1-3.json.77.tmp", planted_name, "1-5.json", "1.2.json",
                                        "notes.txt", "old/"}))
        << plant_name(plant);
    EXPECT_TRUE(fs::exists(folder / "old" / "1-4.json")) << plant_name(plant);

    cap_rejected_folder(folder, 0);
    EXPECT_EQ(planted.changes(), "") << plant_name(plant);
    EXPECT_FALSE(fs::exists(folder / "1-5.json")) << plant_name(plant);
    EXPECT_TRUE(fs::exists(folder / "notes.txt")) << plant_name(plant);
  }
}

// A file is counted as what it takes on disk: the blocks of a short one, the length of a
// sparse one, which costs nothing on disk but as much as its length to whoever reads it.
TEST(RejectedFolder, CountsTheBlocksOfShortFilesAndTheLengthOfSparseOnes) {
  TempDir dir;
  const fs::path folder = dir / "rejected";
  for (int i = 0; i < 8; ++i) {
    const fs::path path = folder / ("1-" + std::to_string(i) + ".json");
    write_file(path, "{}");
    const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder / "1-0.json").c_str(), &info), 0);
  const auto block = static_cast<std::uint64_t>(info.st_blocks) * 512;
  if (block == 0) GTEST_SKIP() << "this file system keeps short files without blocks";
  cap_rejected_folder(folder, 4 * block);
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"1-4.json", "1-5.json", "1-6.json", "1-7.json"}));

  // A sparse file, newer than every other, longer than the cap: it goes last, and it goes.
  const fs::path sparse = folder / "2-1.json";
  write_file(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(8 * block)), 0);
  cap_rejected_folder(folder, 4 * block);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST(RejectedFolder, AFolderThatIsALinkOrMissingIsLeftAlone) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  write_aged(elsewhere / "1-1.json", 4, 100);
  fs::create_directory_symlink(elsewhere, dir / "rejected");
  cap_rejected_folder(dir / "rejected", 0);
  cap_rejected_folder(dir / "missing", 0);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"1-1.json"});

  // Nor is a refused batch written through such a link, where the cap could not follow it.
  write_rejected_file(dir / "rejected", "1-2", Queued{"VZ", json::JsonValue::empty_object()}, 0);
  write_rejected_file(dir / "rejected", "1-2", Queued{"VZ", json::JsonValue::empty_object()});
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"1-1.json"});
}

// A refused batch that alone is larger than the cap is not written: it could only be kept over
// the cap, or written to be removed at once with every older file.
TEST(RejectedFolder, ABatchLargerThanTheCapIsNotWrittenAndTheOthersStay) {
  const Queued big{
      "VZ", json::JsonValue::object({{"p", json::JsonValue(std::string(10 * kBlock, 'p'))}})};
  const std::string big_file = queued_to_json(big);
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> left;
  } cases[] = {
      {"its compact form is over the cap", 9 * kBlock, {"1-1.json"}},
      {"its written form is over the cap", big_file.size() - 1, {"1-1.json"}},
      {"it fits, and older files make room", big_file.size() + kBlock, {"2-1.json"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_aged(dir / "rejected" / "1-1.json", 1, 100);
    write_rejected_file(dir / "rejected", "2-1", big, c.cap);
    EXPECT_EQ(names_in(dir / "rejected"), c.left) << c.name;
    if (fs::exists(dir / "rejected" / "2-1.json")) {
      EXPECT_EQ(read_file(dir / "rejected" / "2-1.json"), big_file) << c.name;
    }
  }
}

}  // namespace
}  // namespace upload
