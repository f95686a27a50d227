// End-to-end tests of `dedirizer --once`: the real program as a child process, with a private
// HOME and QN_HOME, QN_SITE at a fake site on 127.0.0.1 and game folders made in a temporary
// folder; its output, exit code and every file it may touch compared before and after.
#include "app/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "game/auctionator.hpp"
#include "game/search.hpp"
#include "json/json_io.hpp"
#include "json/json_value.hpp"
#include "lua/assignment.hpp"
#include "support/auctionator_file.hpp"
#include "support/child_process.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/config.hpp"
#include "upload/digest.hpp"
#include "upload/queue_file.hpp"
#include "upload/send.hpp"
#include "upload/state.hpp"
#include "upload/uploaded_lua.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildResult;
using testing_support::FakeAnswer;
using testing_support::FakeSite;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// TEST_DATA_DIR is <source>/tests/app/data.
const fs::path kSample = fs::path(TEST_DATA_DIR).parent_path().parent_path().parent_path() /
                         "examples" / "sample-install";

// Every folder and file under a root: relative path -> content ("<folder>" for folders).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[rel] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
    } else {
      tree[rel] = entry.is_directory() ? "<folder>" : read_file(entry.path());
    }
  }
  return tree;
}

// One private world: the program runs in `root` with HOME=root/home and QN_HOME=root/qn; the
// game folder is root/game, given to the program as the relative path "game" so that the
// expected texts need no temporary path.
class World {
 public:
  World() { fs::create_directories(home()); }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path qn() const { return dir_ / "qn"; }
  fs::path game() const { return dir_ / "game"; }
  std::string site() const { return site_.url(); }
  FakeSite& fake_site() { return site_; }

  void copy_sample(const fs::path& to) {
    fs::create_directories(to);
    fs::copy(kSample, to, fs::copy_options::recursive);
  }

  // A flavor folder; with the addon installed its folder exists (without a .toc, so its
  // version is unknown).
  fs::path add_flavor(const std::string& name, bool addon_installed = true) {
    const fs::path flavor = game() / name;
    fs::create_directories(flavor / "WTF" / "Account");
    fs::create_directories(flavor / "Interface" / "AddOns");
    if (addon_installed) fs::create_directories(flavor / "Interface" / "AddOns" / "VoviredaZazode");
    return flavor;
  }

  fs::path add_saved_variables(const std::string& flavor, const std::string& account,
                               const std::string& text) {
    const fs::path path =
        game() / flavor / "WTF" / "Account" / account / "SavedVariables" / "VoviredaZazode.lua";
    write_file(path, text);
    return path;
  }

  ChildResult run(const std::vector<std::string>& args,
                  std::optional<std::string> site = std::nullopt,
                  std::optional<fs::path> home_dir = std::nullopt,
                  std::optional<fs::path> qn_dir = std::nullopt) {
    std::vector<std::string> env = {"HOME=" + home_dir.value_or(home()).string(),
                                    "QN_HOME=" + qn_dir.value_or(qn()).string(),
                                    "QN_SITE=" + site.value_or(site_.url())};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return testing_support::run_child(DEDIRIZER_BINARY, args, env, root());
  }

 private:
  TempDir dir_;
  FakeSite site_;
};

// A saved-variables file with the given batches (Lua text of the entries of `batches`).
std::string saved_variables(const std::string& batches) {
  return "VoviredaZazodeDB = {\n\t[\"addon\"] = \"VZ 1.0\",\n\t[\"batches\"] = {\n" + batches +
         "\t},\n}\n";
}

// A request's line in the report, worked out from its body: the body's length and the size of
// its gzip as the program makes it. Every body holds the program's version, so a size written
// here as a number would change with each new version.
std::string request_line(const std::string& what, const std::string& body) {
  return "Request: " + what + ", " + std::to_string(body.size()) + " bytes JSON, " +
         std::to_string(upload::gzip_bytes(body).size()) + " bytes gzipped\n";
}

// A request body kept in tests/app/data, with this build's version in the place of @VERSION@.
std::string request_body(const std::string& name) {
  std::string body = read_file(fs::path(TEST_DATA_DIR) / name);
  const std::string mark = "@VERSION@";
  const std::size_t at = body.find(mark);
  EXPECT_NE(at, std::string::npos) << name;
  if (at != std::string::npos) body.replace(at, mark.size(), base::kVersion);
  return body;
}

std::string version_line(const std::string& site) {
  return "Vorazida Divuri Dedirizer " + std::string(base::kVersion) + " (site " + site + ")\n";
}

// The sample's report up to the batch list, the game folder given as "game".
std::string sample_head(const std::string& site) {
  return version_line(site) +
         "Game folder: game\n"
         "  _classic_beta_ (Vorazida/beta) [main]: addon installed 2.4.1, data 2024.12.09\n"
         "  _retail_: addon not installed\n"
         "Reading game/_classic_beta_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
         "Reading game/_classic_beta_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n";
}

const std::string kSampleBatches =
    "  1733990412-1 (addon VoviredaZazode 2.4.1 (Classic beta)): character 6, kills 1, loot 2, "
    "npcs 1\n"
    "  1733994071-1 (addon VoviredaZazode 2.4.1 (Classic beta)): givers 1, quests 1, vendors 1\n"
    "  1734001203-1 (addon VoviredaZazode 2.4.1 (Classic beta)): auctions 2, character 6, tooltips "
    "1, "
    "trainers 1\n"
    "  1734001999-1 (addon VoviredaZazode 2.4.1 (Classic beta)): empty\n";

std::string sample_dry_run(const std::string& site) {
  return sample_head(site) +
         "4 batch(es) waiting (4 new from the files), 0 sent before, 0 refused before\n" +
         kSampleBatches + request_line("4 batch(es)", request_body("sample_request.json")) +
         "Dry run: nothing was sent. Add --send to send it to " + site + "/api/addon/upload.\n";
}

TEST(OncePass, OptionsCountAnywhereAndOnlyAsWholeArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--once", "--game", "game"},
      {"--game", "game", "--once"},
      {"--autostart", "--once", "--game", "game"},
      {"--once", "--game", "game", "--game", "elsewhere"},
      {"--once", "--game", "game", "--game"},
      {"--once", "--once", "--game", "game", "--Send", "--send=1", " --print", "\xff\xfe--hotfix"},
  };
  for (const auto& args : cases) {
    std::string row;
    for (const auto& a : args) row += "[" + a + "]";
    World world;
    world.copy_sample(world.game());
    const Tree game_before = tree_of(world.game());
    const Tree root_before = tree_of(world.root());

    const ChildResult r = world.run(args);
    EXPECT_EQ(r.out, sample_dry_run(world.site())) << row;
    EXPECT_EQ(r.err, "") << row;
    EXPECT_EQ(r.exit_code, 0) << row;
    // A dry run writes no file and asks the site nothing.
    EXPECT_EQ(tree_of(world.game()), game_before) << row;
    EXPECT_FALSE(fs::exists(world.qn())) << row;
    EXPECT_EQ(tree_of(world.root()), root_before) << row;  // nothing under HOME either
    EXPECT_TRUE(world.fake_site().requests().empty()) << row;
  }
}

TEST(OncePass, GameWithoutAFolderAfterItIsTheOneComplaint) {
  World world;
  world.copy_sample(world.game());
  const ChildResult r = world.run({"--send", "--once", "--game"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--game needs a folder\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(world.qn()));
}

TEST(OncePass, WithoutAGameFolderItSaysSoAndSavesNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--once"},
                                                                {"--once", "--send"},
                                                                {"--once", "--game", "missing"},
                                                                {"--once", "--game", ""}}) {
    World world;
    const ChildResult r = world.run(args);
    EXPECT_EQ(r.out, version_line(world.site()) +
                         "No World of Warcraft folder found. Pass --game <folder>.\n")
        << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_FALSE(fs::exists(world.qn())) << args.back();
  }
}

// The pass over `world` with `args` as main runs it, but in a forked child of this test, run
// by `in_child` (testing_support::in_child with a preparation, or with_little_memory): a limit
// on a freshly started program would have to guess what its libraries take. The exit code
// ("exit 1") and standard output.
using ChildRunner = std::function<std::string(const std::function<std::string()>& body)>;
std::pair<std::string, std::string> run_in_child(World& world, const ChildRunner& in_child,
                                                 const std::vector<std::string>& args) {
  TempDir out_dir;
  const fs::path out_path = out_dir / "out";
  // Opened here, so that a child under another user id can write it too.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return {"cannot make the output file", ""};
  const std::string code = in_child([&]() -> std::string {
    if (::setenv("HOME", world.home().c_str(), 1) != 0 ||
        ::setenv("QN_HOME", world.qn().c_str(), 1) != 0 ||
        ::setenv("QN_SITE", world.site().c_str(), 1) != 0 || ::chdir(world.root().c_str()) != 0)
      return "cannot enter the world";
    if (::dup2(out, STDOUT_FILENO) < 0) return "cannot take standard output";
    const int exit_code = app::run_once(args);
    std::fflush(stdout);
    return "exit " + std::to_string(exit_code);
  });
  ::close(out);
  return {code, read_file(out_path)};
}

std::pair<std::string, std::string> run_with_little_memory(World& world, std::size_t headroom,
                                                           const std::vector<std::string>& args) {
  return run_in_child(
      world,
      [&](const std::function<std::string()>& body) {
        return testing_support::with_little_memory(headroom, body);
      },
      args);
}

// The pass with no memory left for a compressor, in a child of this test.
std::pair<std::string, std::string> run_without_a_compressor(World& world,
                                                             const std::vector<std::string>& args) {
  return run_in_child(
      world,
      [](const std::function<std::string()>& body) {
        return testing_support::in_child([] { return true; },
                                         [&] {
                                           testing_support::CompressorFails no_memory(1000);
                                           return body();
                                         });
      },
      args);
}

// The records of a world whose pass would send a batch and save all three and Uploaded.lua;
// `filler` stands in the one named `file` as a foreign value.
void write_records(World& world, const std::string& file, const std::string& filler) {
  const auto record = [](const std::string& name, const std::string& pad) {
    if (name == "config.json")
      return R"({"game_dir": "game", "install": "i-1", "token": "t-1", "pad": )" + pad + "}";
    if (name == "state.json")
      return R"({"uploaded": {"1700000000-1": 1700000100}, "batches_sent": 1, "pad": )" + pad + "}";
    return R"({"batches": {"1700000000-2": {"addon": "VZ 1.0", "batch": {"loot": )" + pad + "}}}}";
  };
  world.add_flavor("_retail_");
  world.add_saved_variables("_retail_", "A",
                            saved_variables("\t\t[\"1700000000-3\"] = { loot = { 1 } },\n"));
  for (const std::string name : {"config.json", "state.json", "queue.json"})
    write_file(world.qn() / name, record(name, name == file ? filler : "0"));
}

// A record that is there but cannot be read is no record at all: taken for missing, its
// defaults would be saved over it (a lost token, lost uploaded ids, a lost queue). The pass
// names it with the system's words, sends nothing and changes no file.
TEST(OncePass, ARecordThatIsThereButCannotBeReadStopsThePassAndLeavesEveryFileAsItWas) {
  const uid_t stranger = testing_support::stranger_uid();
  struct Fault {
    const char* name;
    std::function<void(World&, const fs::path&)> make;
    std::string why;
    bool as_stranger = false;  // run the pass under an id that may not read the file
  } faults[] = {
      {"a folder at its name",
       [](World&, const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "Is a directory (os error 21)"},
      // Reading this process's memory at address 0 fails as a broken disk would.
      {"a read that fails",
       [](World&, const fs::path& f) {
         fs::remove(f);
         fs::create_symlink("/proc/self/mem", f);
       },
       "Input/output error (os error 5)"},
      {"no permission to read it",
       [&](World& w, const fs::path& f) {
         ASSERT_EQ(::chmod(f.c_str(), 0), 0);
         // Root reads any file: the pass then runs under an id of its own, owner of it all.
         if (::geteuid() != 0) return;
         for (const auto& entry : fs::recursive_directory_iterator(w.root()))
           ASSERT_EQ(::lchown(entry.path().c_str(), stranger, stranger), 0);
         ASSERT_EQ(::chown(w.root().c_str(), stranger, stranger), 0);
       },
       "Permission denied (os error 13)", true},
  };
  const std::vector<std::string> args = {"--once", "--send", "--game", "game"};
  for (const Fault& fault : faults) {
    // The program's own user id cannot be changed from here: the pass runs in this process.
    const bool in_this_process = fault.as_stranger && ::geteuid() == 0;
    if (in_this_process && testing_support::kAddressSanitizer) {
      std::cout << "not tested in this build: " << fault.name << " ("
                << testing_support::kNoForkBesideThreadsUnderSanitizer << ")\n";
      continue;
    }
    for (const std::string file : {"config.json", "state.json", "queue.json"}) {
      SCOPED_TRACE(file + ", " + fault.name);
      World world;
      write_records(world, file, "0");
      fault.make(world, world.qn() / file);
      const Tree before = tree_of(world.root());
      std::string code, out;
      if (in_this_process) {
        std::tie(code, out) = run_in_child(
            world,
            [&](const std::function<std::string()>& body) {
              return testing_support::in_child(
                  [&] { return ::setgid(stranger) == 0 && ::setuid(stranger) == 0; }, body);
            },
            args);
      } else {
        const ChildResult r = world.run(args);
        code = "exit " + std::to_string(r.exit_code);
        out = r.out;
      }
      EXPECT_EQ(code, "exit 1");
      EXPECT_EQ(out, (world.qn() / file).string() + ": " + fault.why + "\n");
      EXPECT_TRUE(tree_of(world.root()) == before) << "a file was written";
      EXPECT_TRUE(world.fake_site().requests().empty());
    }
  }
}

// Running out of memory says nothing about a record: taken for invalid, its defaults would be
// saved over it (a lost token, lost uploaded ids). Each record here holds real values, and a
// pass that went on would send a batch and save all three and Uploaded.lua.
TEST(OncePass, RunningOutOfMemoryOnARecordStopsThePassAndLeavesEveryFileAsItWas) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoMemoryLimitUnderSanitizer;
  // 20 MiB of text, more than the read has.
  const std::string long_text = "\"" + std::string(std::size_t{20} << 20, 'x') + "\"";
  // Text that reads, as values whose parse takes many times its size.
  const auto many_values = [](int count) {
    std::string values = "[";
    values.reserve(2 * static_cast<std::size_t>(count) + 10);
    for (int i = 0; i < count; ++i) values += "1,";
    values.back() = ']';
    return values;
  };
  // 8 MB; config.json, read only up to 1 MiB, 1 MB.
  const std::string values = many_values(4'000'000);
  const std::string config_values = many_values(500'000);
  struct Case {
    const char* file;
    const char* fails;
    const std::string& filler;
    std::size_t headroom;
  };
  const Case cases[] = {
      {"config.json", "parse", config_values, std::size_t{4} << 20},
      {"state.json", "read", long_text, std::size_t{16} << 20},
      {"state.json", "parse", values, std::size_t{48} << 20},
      {"queue.json", "read", long_text, std::size_t{16} << 20},
      {"queue.json", "parse", values, std::size_t{48} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", its " + c.fails + " failing");
    World world;
    write_records(world, c.file, c.filler);
    const Tree before = tree_of(world.root());

    const auto [code, out] =
        run_with_little_memory(world, c.headroom, {"--once", "--send", "--game", "game"});
    EXPECT_EQ(code, "exit 1");
    EXPECT_EQ(out, (world.qn() / c.file).string() + ": " + base::kNoMemoryToRead + "\n");
    EXPECT_TRUE(tree_of(world.root()) == before) << "a file was written";
    EXPECT_TRUE(world.fake_site().requests().empty());
  }
}

// Memory running out outside the records' reading (here for the compressor that builds the
// requests) says nothing about the batches: the pass ends with the memory message and 1, as
// a failed upload does, instead of taking an empty body for a small one or aborting.
TEST(OncePass, RunningOutOfMemoryInThePassEndsItWithTheMemoryMessage) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoForkBesideThreadsUnderSanitizer;
  for (const bool send : {false, true}) {
    SCOPED_TRACE(send ? "sending" : "a dry run");
    World world;
    write_records(world, "", "0");
    const Tree before = tree_of(world.root());
    std::vector<std::string> args = {"--once", "--game", "game"};
    if (send) args.push_back("--send");
    const auto [code, out] = run_without_a_compressor(world, args);
    EXPECT_EQ(code, "exit 1");
    const std::string last_line = std::string(upload::kNoMemoryForPass) + "\n";
    ASSERT_GE(out.size(), last_line.size());
    EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line) << out;
    EXPECT_EQ(out.find("Request:"), std::string::npos) << out;
    EXPECT_TRUE(world.fake_site().requests().empty());
    // The scan of a sending pass saved its own files; a dry run none.
    if (!send) {
      EXPECT_TRUE(tree_of(world.root()) == before) << "a file was written";
    }
    const auto state = upload::load_state(world.qn());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->batches_sent, 1u);
  }
}

// A listing of the game's folders that fails for want of memory says nothing about them: the
// pass names it and ends with 1 before it sends or writes. Taken for "no flavor folder" (or no
// account), it would forget the uploaded ids that the unlisted files still hold, and save that.
TEST(OncePass, AListingThatFailsEndsThePassWithItsErrorAndForgetsNothing) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoForkBesideThreadsUnderSanitizer;
  struct Case {
    const char* name;
    std::string folder;  // relative to the world's root, as the pass shows it
  } cases[] = {{"the game folder", "game"}, {"an account folder", "game/_retail_/WTF/Account"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.add_flavor("_retail_");
    // Sent long ago, and still in the file, which keeps it from being forgotten.
    world.add_saved_variables("_retail_", "A",
                              saved_variables("\t\t[\"1600000000-1\"] = { loot = { 1 } },\n"));
    write_file(world.qn() / "state.json", R"({"uploaded": {"1600000000-1": 1600000100}})");
    const Tree before = tree_of(world.root());
    const fs::path failing = world.root() / c.folder;
    const auto [code, out] =
        run_in_child(world,
                     [&](const std::function<std::string()>& body) {
                       return testing_support::in_child([] { return true; },
                                                        [&] {
                                                          testing_support::ListingFails no_memory(
                                                              failing, ENOMEM);
                                                          return body();
                                                        });
                     },
                     {"--once", "--send", "--game", "game"});
    EXPECT_EQ(code, "exit 1");
    EXPECT_EQ(out,
              version_line(world.site()) + c.folder + ": Cannot allocate memory (os error 12)\n");
    EXPECT_TRUE(tree_of(world.root()) == before) << "a file was written";
    EXPECT_TRUE(world.fake_site().requests().empty());
  }
}

// On a file system whose locks fail (NFS without a lock manager), every file of the pass is
// still saved: the token the registration earned, the uploaded ids, the emptied queue and
// Uploaded.lua, with no temporary file left behind. Otherwise the next pass would register and
// send everything again, after a pass that said it had sent it.
TEST(OncePass, WhereTheFileSystemKeepsNoLocksThePassSavesWhatItReports) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoForkBesideThreadsUnderSanitizer;
  World world;
  world.add_flavor("_retail_");
  world.add_saved_variables("_retail_", "A",
                            saved_variables("\t\t[\"1700000000-1\"] = { loot = { 1 } },\n"));
  world.fake_site().answer("/api/addon/register", {200, {}, R"({"install":"i-1","token":"t-1"})"});
  world.fake_site().answer("/api/addon/upload", {200, {}, R"({"stored":["1700000000-1"]})"});
  const auto [code, out] = run_in_child(world,
                                        [](const std::function<std::string()>& body) {
                                          return testing_support::in_child(
                                              [] { return true; },
                                              [&] {
                                                testing_support::FlockFails no_locks(ENOLCK);
                                                return body();
                                              });
                                        },
                                        {"--once", "--send", "--game", "game"});
  EXPECT_EQ(code, "exit 0");
  EXPECT_NE(out.find("Sent 1 batch (1 request(s)"), std::string::npos) << out;
  EXPECT_EQ(upload::load_config(world.qn())->token, "t-1");
  const upload::State state = upload::load_state(world.qn()).value();
  EXPECT_EQ(state.uploaded.count("1700000000-1"), 1u);
  EXPECT_EQ(state.batches_sent, 1u);
  EXPECT_TRUE(upload::load_queue(world.qn())->empty());
  const fs::path data =
      world.game() / "_retail_" / "Interface" / "AddOns" / "VoviredaZazode" / "Data";
  EXPECT_NE(read_file(data / "Uploaded.lua").find("[\"1700000000-1\"] = true"), std::string::npos);
  for (const fs::path& folder : {world.qn(), data})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

// A save that fails (a full disk, a folder the user may read but not write) leaves its file as
// it was, and the next pass would work from that: send again what went up, register again. So
// the pass goes on, says which file it could not save and why, and ends with 1; the records
// stay whole.
TEST(OncePass, ASaveThatFailsIsSaidAndEndsThePassWithOne) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoForkBesideThreadsUnderSanitizer;
  const uid_t stranger = testing_support::stranger_uid();
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the folder of the records, whose saves fail
    std::string why;
    std::function<void(World&)> make;
    std::function<bool()> prepare;  // in the child, before the pass
    bool full_disk = false;         // the only file's sync fails with ENOSPC
  } cases[] = {
      {"a full disk",
       {"state.json"},
       "No space left on device (os error 28)",
       [](World&) {},
       [] { return true; },
       true},
      {"a folder it may not write",
       {"config.json", "queue.json", "state.json"},
       "Permission denied (os error 13)",
       [&](World& w) {
         ASSERT_EQ(::chmod(w.qn().c_str(), 0555), 0);
         // Root writes anywhere: the pass then runs under an id of its own, owner of it all.
         if (::geteuid() != 0) return;
         for (const auto& entry : fs::recursive_directory_iterator(w.root()))
           ASSERT_EQ(::lchown(entry.path().c_str(), stranger, stranger), 0);
         ASSERT_EQ(::chown(w.root().c_str(), stranger, stranger), 0);
       },
       [&] { return ::geteuid() != 0 || (::setgid(stranger) == 0 && ::setuid(stranger) == 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    write_records(world, "", "0");
    world.fake_site().answer("/api/addon/upload",
                             {200, {}, R"({"stored":["1700000000-2","1700000000-3"]})"});
    c.make(world);
    const Tree before = tree_of(world.qn());
    const auto [code, out] = run_in_child(world,
                                          [&](const std::function<std::string()>& body) {
                                            return testing_support::in_child(c.prepare, [&] {
                                              std::optional<testing_support::SaveFails> full;
                                              if (c.full_disk)
                                                full.emplace(c.files.front(), ENOSPC);
                                              return body();
                                            });
                                          },
                                          {"--once", "--send", "--game", "game"});
    EXPECT_EQ(code, "exit 1");
    std::string said;
    for (const std::string& file : c.files)
      said += "Couldn't save " + (world.qn() / file).string() + ": " + c.why + "\n";
    EXPECT_NE(out.find("Sent 2 batches (1 request(s), 2 stored"), std::string::npos) << out;
    ASSERT_GE(out.size(), said.size()) << out;
    EXPECT_EQ(out.substr(out.size() - said.size()), said) << out;
    // Those it could not save are as they were, and nothing is left beside them.
    const Tree after = tree_of(world.qn());
    for (const std::string& file : c.files) EXPECT_EQ(after.at(file), before.at(file)) << file;
    for (const auto& [name, content] : after) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(world.fake_site().requests("/api/addon/upload").size(), 1u);
  }
}

// The pass over an installation under every address-space limit from 20 to 72 MiB, the
// program started afresh under each: wherever memory runs out (a record, a listing, the scan,
// Uploaded.lua, the requests, the compressor, the site's answer), the pass ends with 0 or 1
// (or cannot start at all), never by an abort, and no failure of this machine becomes a
// verdict on the data: no upload body is empty, no batch is refused or lost, no uploaded id
// that the files still hold is forgotten, the token stays.
TEST(OncePass, UnderAnyMemoryLimitThePassEndsCleanlyAndLosesNothing) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoMemoryLimitUnderSanitizer;
  World world;
  world.add_flavor("_retail_");
  // 40 batches sent 40 days ago, still in the file, and 300 new ones of about 4 KB.
  const std::int64_t long_ago = std::time(nullptr) - 40 * 86'400;
  std::string batches, uploaded, stored;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "1600000000-" + std::to_string(i);
    batches += "\t\t[\"" + id + "\"] = { loot = { 1 } },\n";
    uploaded += (i > 0 ? ", \"" : "\"") + id + "\": " + std::to_string(long_ago);
  }
  for (int i = 0; i < 300; ++i) {
    const std::string id = "1700000000-" + std::to_string(i);
    batches += "\t\t[\"" + id + "\"] = { tooltips = \"" +
               std::string(4000, static_cast<char>('a' + i % 26)) + "\" },\n";
    stored += "\"" + id + "\",";
  }
  stored += "\"1650000000-1\"";
  world.add_saved_variables("_retail_", "A", saved_variables(batches));
  world.fake_site().answer_always("/api/addon/upload", {200, {}, R"({"stored":[)" + stored + "]}"});
  const std::vector<std::string> env = {
      "HOME=" + world.home().string(), "QN_HOME=" + world.qn().string(), "QN_SITE=" + world.site()};
  for (int mib = 20; mib <= 72; ++mib) {
    const std::string row = std::to_string(mib) + " MiB";
    fs::remove_all(world.qn());
    fs::remove_all(world.game() / "_retail_" / "Interface" / "AddOns" / "VoviredaZazode" / "Data");
    write_file(world.qn() / "config.json", R"({"token": "t"})");
    write_file(world.qn() / "state.json",
               R"({"uploaded": {)" + uploaded + R"(}, "batches_sent": 40})");
    write_file(world.qn() / "queue.json",
               R"({"batches": {"1650000000-1": {"addon": "VZ 1.0", "batch": {"loot": [2]}}}})");
    world.fake_site().clear_requests();

    const ChildResult r = testing_support::run_child(
        "/bin/sh",
        {"-c", "ulimit -v \"$1\" && exec \"$2\" --once --send --game game", "sh",
         std::to_string(mib * 1024), DEDIRIZER_BINARY},
        env, world.root());
    // Too little for the program's own libraries, or for the loader's own thread data: the
    // loader's 127.
    if (r.exit_code == 127 &&
        (r.err.find("error while loading shared libraries") != std::string::npos ||
         r.err.find("cannot allocate TLS data structures") != std::string::npos))
      continue;
    // Libraries loaded, but not even the C++ runtime's reserve for its exceptions could be
    // had, so the first failed allocation, before the report's first line, cannot be thrown.
    if (r.exit_code == -1 && r.out.empty() &&
        r.err.find("terminate called without an active exception") != std::string::npos)
      continue;
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << row << ": exit " << r.exit_code << "\n"
                                                      << r.out << r.err;

    for (const auto& request : world.fake_site().requests("/api/addon/upload"))
      EXPECT_TRUE(request.inflated && !request.inflated->empty()) << row << ": an empty body";
    EXPECT_EQ(upload::load_config(world.qn())->token, "t") << row;
    const auto state = upload::load_state(world.qn());
    ASSERT_TRUE(state.ok()) << row;
    EXPECT_GE(state->batches_sent, 40u) << row;
    EXPECT_TRUE(state->bad.empty()) << row << ": a batch was refused";
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(state->uploaded.count("1600000000-" + std::to_string(i)), 1u)
          << row << ": an uploaded id the file holds was forgotten";
    const auto queue = upload::load_queue(world.qn());
    ASSERT_TRUE(queue.ok()) << row;
    EXPECT_EQ(queue->count("1650000000-1") + state->uploaded.count("1650000000-1"), 1u)
        << row << ": the queued batch was lost";
  }
}

TEST(OncePass, ReportsOfSmallInstallations) {
  const std::string printed_body =
      "{\"addon\":\"VZ "
      "1.0\",\"batches\":[{\"character\":null,\"id\":\"1700000000-1\",\"loot\":[\"x\"],"
      "\"npcs\":[]},{\"id\":\"1700000000-2\",\"zone\":\"Z\"}],\"dedirizer\":\"" +
      std::string(base::kVersion) + "\",\"v\":1,\"via\":\"dedirizer\"}";
  struct Case {
    const char* name;
    std::function<void(World&)> make;
    std::vector<std::string> extra_args;
    std::string report;  // after the version line
  } cases[] = {
      {"a game folder without flavors",
       [](World& w) { fs::create_directories(w.game() / "Data"); },
       {},
       "Game folder: game\n"
       "  no flavor folder (_classic_beta_, ...) with Interface/AddOns or WTF in it\n"
       "No VoviredaZazode.lua in any WTF/Account/*/SavedVariables yet: play with the addon, then "
       "/reload or log out.\n"
       "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"},
      {"no account file and an unknown addon version",
       [](World& w) {
         w.add_flavor("_retail_");
         w.add_flavor("_ptr_", false);
       },
       {"--auctionator"},
       "Game folder: game\n"
       "  _ptr_ [main]: addon not installed\n"
       "  _retail_: addon installed ?\n"
       "No VoviredaZazode.lua in any WTF/Account/*/SavedVariables yet: play with the addon, then "
       "/reload or log out.\n"
       "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"
       "Auctionator: no prices found\n"},
      {"a broken file, a batch without data and the printed body",
       [](World& w) {
         w.add_flavor("_retail_");
         w.add_saved_variables("_retail_", "A1", "VoviredaZazodeDB = {\n");
         w.add_saved_variables(
             "_retail_", "A2",
             saved_variables("\t\t[\"1700000000-1\"] = {\n\t\t\t[\"realm\"] = \"R\",\n"
                             "\t\t\t[\"loot\"] = { \"x\" },\n\t\t\t[\"npcs\"] = {},\n"
                             "\t\t\t[\"character\"] = nil,\n\t\t},\n"
                             "\t\t[\"1700000000-2\"] = { [\"zone\"] = \"Z\" },\n"));
       },
       {"--print"},
       "Game folder: game\n"
       "  _retail_ [main]: addon installed ?\n"
       "Reading game/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
       "Reading game/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
       "  error: game/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua: Lua parse "
       "error at byte 21: unfinished table\n"
       "2 batch(es) waiting (2 new from the files), 0 sent before, 0 refused before\n"
       "  1700000000-1 (addon VZ 1.0): loot 1\n"
       "  1700000000-2 (addon VZ 1.0): empty\n" +
           request_line("2 batch(es)", printed_body) + printed_body +
           "\nDry run: nothing was sent. Add --send to send it to SITE/api/addon/upload.\n"},
      // Kept out of the queue by the scan, and in a dry run only listed: nothing is written.
      {"a batch too big for any request",
       [](World& w) {
         w.add_flavor("_retail_");
         w.add_saved_variables(
             "_retail_", "A1",
             saved_variables("\t\t[\"1700000000-1\"] = { [\"tooltips\"] = \"" +
                             std::string(8'000'000, 't') +
                             "\" },\n"
                             "\t\t[\"1700000000-2\"] = { [\"kills\"] = { 1, 2 } },\n"));
       },
       {},
       "Game folder: game\n"
       "  _retail_ [main]: addon installed ?\n"
       "Reading game/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
       "1 batch(es) waiting (1 new from the files), 0 sent before, 0 refused before\n"
       "  1700000000-2 (addon VZ 1.0): kills 2\n" +
           request_line("1 batch(es)", request_body("batch_too_big_request.json")) +
           "  1700000000-1 is too big to send\n"
           "Dry run: nothing was sent. Add --send to send it to SITE/api/addon/upload.\n"},
  };
  for (const auto& c : cases) {
    World world;
    c.make(world);
    const Tree game_before = tree_of(world.game());
    std::vector<std::string> args = {"--once", "--game", "game"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const ChildResult r = world.run(args);
    std::string report = c.report;
    if (auto at = report.find("SITE"); at != std::string::npos) report.replace(at, 4, world.site());
    EXPECT_EQ(r.out, version_line(world.site()) + report) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(tree_of(world.game()), game_before) << c.name;
    EXPECT_FALSE(fs::exists(world.qn())) << c.name;
  }
}

TEST(OncePass, AuctionatorPricesOnlyWhenTheSettingIsOn) {
  World world;
  world.copy_sample(world.game());
  // The setting from config.json counts as much as the option.
  upload::Config config;
  config.auctionator = true;
  ASSERT_TRUE(upload::save_config(config, world.qn()).ok());
  const Tree qn_before = tree_of(world.qn());

  const std::string expected =
      sample_head(world.site()) +
      "4 batch(es) waiting (4 new from the files), 0 sent before, 0 refused before\n" +
      kSampleBatches + "Auctionator: 1 realm key(s), 3 item(s) with prices in the last 7 days\n" +
      request_line("4 batch(es) + Auctionator prices",
                   request_body("sample_request_with_prices.json")) +
      "Dry run: nothing was sent. Add --send to send it to " + world.site() +
      "/api/addon/upload.\n";
  ChildResult r = world.run({"--once", "--game", "game"});
  EXPECT_EQ(r.out, expected);
  r = world.run({"--once", "--game", "game", "--auctionator"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(tree_of(world.qn()), qn_before);
}

TEST(OncePass, DryRunOverEarlierFilesCountsThemAndRewritesNone) {
  World world;
  world.copy_sample(world.game());
  // One batch sent before, one refused before, one still queued from an earlier session, and
  // the sample's Auctionator prices recorded as sent.
  upload::State state;
  state.uploaded["1733990412-1"] = 1733990600;
  state.bad["1733994071-1"] = upload::BadBatch{1733994100, 422, "batch has no realm"};
  const auto found = game::search_game(world.game(), std::nullopt);
  const auto prices = game::read_auctionator(true, found.account_files);
  ASSERT_TRUE(prices.has_value());
  state.auctionator_sent = upload::sha256_hex(json::write_compact(*prices));
  ASSERT_TRUE(upload::save_state(state, world.qn()).ok());
  upload::QueueMap queue;
  queue["1600000000-1"] = upload::Queued{"Old", json::JsonValue::empty_object()};
  ASSERT_TRUE(upload::save_queue(queue, world.qn()).ok());
  ASSERT_TRUE(upload::save_config(upload::Config{}, world.qn()).ok());
  const Tree qn_before = tree_of(world.qn());
  const Tree game_before = tree_of(world.game());

  const ChildResult r = world.run({"--once", "--auctionator", "--game", "game"});
  const std::string waiting =
      "3 batch(es) waiting (2 new from the files), 1 sent before, 1 refused before\n"
      "  1600000000-1 (addon Old): empty\n"
      "  1734001203-1 (addon VoviredaZazode 2.4.1 (Classic beta)): auctions 2, character 6, "
      "tooltips 1, trainers 1\n"
      "  1734001999-1 (addon VoviredaZazode 2.4.1 (Classic beta)): empty\n"
      "Auctionator: 1 realm key(s), 3 item(s) with prices in the last 7 days\n";
  // The first request (addon "Old") carries the prices even though the same prices went up before.
  EXPECT_EQ(r.out,
            sample_head(world.site()) + waiting +
                request_line("1 batch(es) + Auctionator prices",
                             request_body("earlier_files_first_request.json")) +
                request_line("2 batch(es)", request_body("earlier_files_second_request.json")) +
                "Dry run: nothing was sent. Add --send to send it to " + world.site() +
                "/api/addon/upload.\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(tree_of(world.qn()), qn_before);
  EXPECT_EQ(tree_of(world.game()), game_before);
}

TEST(OncePass, HotfixDryRunReportsACacheItCannotSend) {
  World world;
  write_file(world.add_flavor("_retail_") / "Cache" / "ADB" / "enUS" / "DBCache.bin",
             "not a cache");
  const ChildResult r = world.run({"--once", "--hotfix", "--game", "game"});
  EXPECT_EQ(r.out,
            version_line(world.site()) +
                "Game folder: game\n"
                "  _retail_ [main]: addon installed ?\n"
                "No VoviredaZazode.lua in any WTF/Account/*/SavedVariables yet: play with the "
                "addon, then /reload or log out.\n"
                "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"
                "Item cache _retail_/enUS: game/_retail_/Cache/ADB/enUS/DBCache.bin\n"
                "  not sent: _retail_/enUS: not a DBCache.bin\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(world.fake_site().requests().empty());
  EXPECT_FALSE(fs::exists(world.qn()));
}

TEST(OncePass, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  World world;
  // A home folder whose name is not UTF-8, with the game in its default Wine prefix.
  const fs::path home = world.root() / "h\xff";
  const fs::path flavor =
      home / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_retail_";
  fs::create_directories(flavor / "Interface" / "AddOns");
  write_file(flavor / "Cache" / "ADB" / "enUS" / "DBCache.bin", "not a cache");
  write_file(flavor / "WTF" / "Account" / "A1" / "SavedVariables" / "VoviredaZazode.lua", "");
  const std::string shown = (world.root() / "h\xEF\xBF\xBD").string() +
                            "/.wine/drive_c/Program Files (x86)/World of Warcraft";
  const ChildResult r = world.run({"--once", "--hotfix"}, std::nullopt, home);
  EXPECT_EQ(r.out,
            version_line(world.site()) + "Game folder: " + shown + "\n" +
                "  _retail_ [main]: addon not installed\n"
                "Reading " +
                shown +
                "/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
                "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"
                "Item cache _retail_/enUS: " +
                shown +
                "/_retail_/Cache/ADB/enUS/DBCache.bin\n"
                "  not sent: _retail_/enUS: not a DBCache.bin\n");
  EXPECT_EQ(r.exit_code, 0);
}

// `text` without each occurrence of `part`.
std::string without(std::string text, std::string_view part) {
  for (std::size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

// A request body as --print shows it: the JSON writer escapes the C0 controls, and DEL and the
// C1 controls, which JSON lets stand in its strings, are escaped the JSON way there, so that
// the line is still the body's JSON (the cases below hold no other C1 control than CSI).
std::string printed_json(std::string body) {
  for (const auto& [raw, escaped] : {std::pair<std::string, std::string>{"\x7f", "\\u007f"},
                                     std::pair<std::string, std::string>{"\xc2\x9b", "\\u009b"}}) {
    for (std::size_t at = 0; (at = body.find(raw, at)) != std::string::npos; at += escaped.size())
      body.replace(at, raw.size(), escaped);
  }
  return body;
}

// Whoever can write the game folder or the saved variables (another addon can) decides these
// texts; printed raw they would forge report lines, clear the screen or retitle the terminal.
TEST(OncePass, OutsideTextsShowTheirControlCharactersEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a forged line", "\r\nFAKE LINE", "\\u{d}\\u{a}FAKE LINE"},
      {"clear screen", "\x1b[2J", "\\u{1b}[2J"},
      {"window title", "\x1b]0;x\x07", "\\u{1b}]0;x\\u{7}"},
      {"C1 CSI",
       "\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      // Texts without control characters print exactly as they are, backslashes included.
      {"plain", "\xc3\xa9t\xc3\xa9 \\u{1b} \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \\u{1b} \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    World world;
    const std::string game = "g" + c.text;
    const std::string flavor = "_" + c.text + "_";
    const fs::path flavor_dir = world.root() / game / flavor;
    const fs::path addon = flavor_dir / "Interface" / "AddOns" / "VoviredaZazode";
    // A .toc line ends at a line feed, so the .toc holds the text without its line feeds.
    write_file(addon / "VoviredaZazode.toc", "## Version: v" + without(c.text, "\n") + "v\n");
    write_file(addon / "Data" / "Pack.lua", "version = 'p" + c.text + "p'\n");
    const std::string id = "1700000000-1" + c.text;
    const std::string addon_text = "VZ " + c.text;
    write_file(flavor_dir / "WTF" / "Account" / "A1" / "SavedVariables" / "VoviredaZazode.lua",
               "VoviredaZazodeDB = { [\"addon\"] = " + lua::lua_quote(addon_text) +
                   ", [\"batches\"] = { [" + lua::lua_quote(id) + "] = { kills = { 1 } } } }\n");
    write_file(flavor_dir / "WTF" / "Account" / "A2" / "SavedVariables" / "VoviredaZazode.lua",
               "VoviredaZazodeDB = {\n");
    write_file(flavor_dir / "Cache" / "ADB" / "enUS" / "DBCache.bin", "not a cache");
    const std::string site = world.site() + "/x" + c.text;

    const ChildResult r = world.run({"--once", "--hotfix", "--game", game}, site);

    const std::string shown_site = world.site() + "/x" + c.shown;
    const std::string shown_flavor = "_" + c.shown + "_";
    const std::string shown_flavor_dir = "g" + c.shown + "/" + shown_flavor;
    const std::string saved_variables =
        shown_flavor_dir + "/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua";
    const std::string body = "{\"addon\":" + json::write_compact(json::JsonValue(addon_text)) +
                             ",\"batches\":[{\"id\":" + json::write_compact(json::JsonValue(id)) +
                             ",\"kills\":[1]}],\"dedirizer\":\"" + std::string(base::kVersion) +
                             "\",\"v\":1,\"via\":\"dedirizer\"}";
    EXPECT_EQ(r.out,
              version_line(shown_site) + "Game folder: g" + c.shown + "\n  " + shown_flavor +
                  " [main]: addon installed v" + without(c.shown, "\\u{a}") + "v, data p" +
                  c.shown + "p\n" + "Reading " + saved_variables + "\n" + "Reading " +
                  saved_variables + "\n" + "  error: " + saved_variables +
                  ": Lua parse error at byte 21: unfinished table\n"
                  "1 batch(es) waiting (1 new from the files), 0 sent before, 0 refused before\n"
                  "  1700000000-1" +
                  c.shown + " (addon VZ " + c.shown + "): kills 1\n" +
                  request_line("1 batch(es)", body) +
                  "Dry run: nothing was sent. Add --send to send it to " + shown_site +
                  "/api/addon/upload.\n"
                  "Item cache " +
                  shown_flavor + "/enUS: " + shown_flavor_dir +
                  "/Cache/ADB/enUS/DBCache.bin\n"
                  "  not sent: " +
                  shown_flavor + "/enUS: not a DBCache.bin\n")
        << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_TRUE(world.fake_site().requests().empty()) << c.name;

    // With --print the request's body follows its line, still JSON, and as safe.
    const ChildResult printed = world.run({"--once", "--hotfix", "--print", "--game", game}, site);
    std::string with_body = r.out;
    const std::string request = request_line("1 batch(es)", body);
    const std::size_t after_request = with_body.find(request);
    ASSERT_NE(after_request, std::string::npos) << c.name;
    with_body.insert(after_request + request.size(), printed_json(body) + "\n");
    EXPECT_EQ(printed.out, with_body) << c.name;
    EXPECT_TRUE(json::read_json(printed_json(body)).ok()) << c.name;
  }
}

TEST(OncePass, HotfixDryRunListsTheCacheAndAsksOnlyForTheRowList) {
  World world;
  world.copy_sample(world.game());
  const Tree game_before = tree_of(world.game());
  const std::string cache_lines =
      "Item cache _classic_beta_/enUS: game/_classic_beta_/Cache/ADB/enUS/DBCache.bin\n"
      "  would send _classic_beta_/enUS: 195 bytes, 109 gzipped, sha256 "
      "f46661165dd18dde485e428c0f6c495dbe80eab8c734d74de2ed0a09f6d4d742\n";
  // The site does not know the build (404): every row is new to it.
  ChildResult r = world.run({"--once", "--hotfix", "--game", "game"});
  EXPECT_EQ(r.out, sample_dry_run(world.site()) + cache_lines +
                       "Dry run: nothing was sent. Add --send to send it to " + world.site() +
                       "/api/addon/hotfix.\n");
  EXPECT_EQ(r.exit_code, 0);
  const auto requests = world.fake_site().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/hotfix-rows/70512/enUS");

  // Even a site that cannot be reached changes no exit code of a dry run.
  r = world.run({"--once", "--hotfix", "--game", "game"}, "http://127.0.0.1:9");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find(" stored, "), std::string::npos) << r.out;
  EXPECT_EQ(tree_of(world.game()), game_before);
  EXPECT_FALSE(fs::exists(world.qn()));
}

TEST(OncePass, SendUploadsRegistersAndKeepsOnlyTheIdentityInTheConfiguration) {
  World world;
  // --game --send names the folder "--send", and --send still counts as an option.
  world.copy_sample(world.root() / "--send");
  const fs::path elsewhere = world.root() / "elsewhere";
  upload::Config start;
  start.game_dir = elsewhere;
  start.flavor = "_retail_";
  ASSERT_TRUE(upload::save_config(start, world.qn()).ok());

  FakeSite& site = world.fake_site();
  site.answer("/api/addon/register", {200, {}, R"({"install":"inst-1","token":"tok-1"})"});
  site.answer(
      "/api/addon/upload",
      {200,
       {},
       R"({"stored":["1733990412-1","1733994071-1","1734001203-1"],"skipped":["1734001999-1"]})"});
  const ChildResult r = world.run({"--once", "--auctionator", "--game", "--send"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      version_line(world.site()) +
          "Game folder: --send\n"
          "  _classic_beta_ (Vorazida/beta): addon installed 2.4.1, data 2024.12.09\n"
          "  _retail_ [main]: addon not installed\n"
          "Reading --send/_classic_beta_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
          "Reading --send/_classic_beta_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
          "4 batch(es) waiting (4 new from the files), 0 sent before, 0 refused before\n" +
          kSampleBatches +
          "Auctionator: 1 realm key(s), 3 item(s) with prices in the last 7 days\n" +
          request_line("4 batch(es) + Auctionator prices",
                       request_body("sample_request_with_prices.json")) +
          "Sent 3 batches, 1 already there (1 request(s), 3 stored, 1 already there, 0 refused)\n");

  const auto uploads = site.requests("/api/addon/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok-1");

  // config.json: the start values, --game and --auctionator not kept, the new identity kept.
  upload::Config expected = start;
  expected.install = "inst-1";
  expected.token = "tok-1";
  EXPECT_EQ(upload::load_config(world.qn()).value(), expected);
  const upload::State state = upload::load_state(world.qn()).value();
  EXPECT_EQ(state.uploaded.size(), 4u);
  EXPECT_TRUE(upload::load_queue(world.qn()).value().empty());
  const std::string uploaded = read_file(world.root() / "--send" / "_classic_beta_" / "Interface" /
                                         "AddOns" / "VoviredaZazode" / "Data" / "Uploaded.lua");
  EXPECT_NE(uploaded.find("batches = { [\"1733990412-1\"] = true, [\"1733994071-1\"] = true, "
                          "[\"1734001203-1\"] = true, [\"1734001999-1\"] = true } }\n"),
            std::string::npos)
      << uploaded;

  // Read again: everything was sent before, and an empty queue sends nothing.
  const ChildResult again = world.run({"--once", "--send", "--game", "--send"});
  EXPECT_NE(
      again.out.find("0 batch(es) waiting (0 new from the files), 4 sent before, 0 refused before\n"
                     "Nothing to send.\n"),
      std::string::npos)
      << again.out;
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(site.requests("/api/addon/upload").size(), 1u);
}

TEST(OncePass, SendResultsAndExitCodes) {
  const std::string one_batch =
      saved_variables("\t\t[\"1700000000-1\"] = { [\"kills\"] = { 1 } },\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FakeAnswer>> answers;
    std::optional<std::string> token;  // in config.json at the start
    std::string line;                  // the last line of the report
    int code;
    std::optional<std::string> saved_token;
  } cases[] = {
      {"refused",
       {{"/api/addon/upload", {422, {}, "batch has no realm"}}},
       "tok",
       "Sent 0 batches, 1 refused (1 request(s), 0 stored, 0 already there, 1 refused)\n",
       0,
       "tok"},
      {"site busy",
       {{"/api/addon/upload", {503, {}, ""}}},
       "tok",
       "The site is busy (HTTP 503); trying again later (1 request(s), 0 stored, 0 already there, "
       "0 "
       "refused)\n",
       1,
       "tok"},
      {"registration fails",
       {{"/api/addon/register", {500, {}, ""}}},
       std::nullopt,
       "Couldn't register with the site: register: HTTP 500 (0 request(s), 0 stored, 0 already "
       "there, 0 refused)\n",
       1,
       std::nullopt},
      {"token refused and registering again fails",
       {{"/api/addon/upload", {401, {}, ""}}, {"/api/addon/register", {500, {}, ""}}},
       "old",
       "The site refused the token, and registering again failed: register: HTTP 500 (1 "
       "request(s), 0 stored, 0 already there, 0 refused)\n",
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    World world;
    world.add_flavor("_retail_");
    world.add_saved_variables("_retail_", "A1", one_batch);
    upload::Config start;
    start.token = c.token;
    ASSERT_TRUE(upload::save_config(start, world.qn()).ok());
    for (const auto& [path, answer] : c.answers) world.fake_site().answer(path, answer);

    const ChildResult r = world.run({"--once", "--send", "--game", "game"});
    const std::size_t last = r.out.rfind('\n', r.out.size() - 2) + 1;
    EXPECT_EQ(r.out.substr(last), c.line) << c.name << "\n" << r.out;
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(upload::load_config(world.qn()).value().token, c.saved_token) << c.name;
  }
}

// Such a token, written by an older version or by hand, used to fail every pass (before any
// request went out, or with 431 from the site), and nothing ever registered again.
TEST(OncePass, AStoredTokenThatCannotBeUsedIsReplacedByANewRegistration) {
  // As config.json holds them, JSON-escaped.
  for (const std::string& stored : {std::string("old\\u0001token"), std::string(200'000, 'o')}) {
    SCOPED_TRACE(stored.substr(0, 20) + ", " + std::to_string(stored.size()) + " bytes");
    World world;
    world.add_flavor("_retail_");
    world.add_saved_variables(
        "_retail_", "A1", saved_variables("\t\t[\"1700000000-1\"] = { [\"kills\"] = { 1 } },\n"));
    fs::create_directories(world.qn());
    write_file(world.qn() / "config.json",
               R"({"flavor": "_retail_", "install": "old-install", "token": ")" + stored +
                   R"(", "send_hotfix": false})");
    upload::Config start;
    start.flavor = "_retail_";
    start.install = "old-install";
    start.send_hotfix = false;
    FakeSite& site = world.fake_site();

    // The first pass asks the site for a new token; the site fails it.
    site.answer("/api/addon/register", {500, {}, ""});
    const ChildResult first = world.run({"--once", "--send", "--game", "game"});
    EXPECT_NE(first.out.find("Couldn't register with the site: register: HTTP 500 (0 request(s)"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_TRUE(site.requests("/api/addon/upload").empty());
    EXPECT_EQ(upload::load_config(world.qn()).value(), start) << "only the token is gone";
    EXPECT_EQ(read_file(world.qn() / "config.json").find(stored), std::string::npos);

    // The next pass registers and sends with the new token.
    site.answer("/api/addon/register", {200, {}, R"({"install":"inst-2","token":"tok-2"})"});
    site.answer("/api/addon/upload", {200, {}, R"({"stored":["1700000000-1"]})"});
    const ChildResult second = world.run({"--once", "--send", "--game", "game"});
    EXPECT_NE(second.out.find("Sent 1 batch (1 request(s), 1 stored"), std::string::npos)
        << second.out;
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(site.requests("/api/addon/register").size(), 2u);
    const auto uploads = site.requests("/api/addon/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok-2");
    upload::Config expected = start;
    expected.install = "inst-2";
    expected.token = "tok-2";
    EXPECT_EQ(upload::load_config(world.qn()).value(), expected);
  }
}

// The scan of a sending pass refuses the batch as it reads it. The report still lists it; the
// pass counts it as its own refusal, in its message as in its counts, and not among those
// refused before; and it sends the rest. A later pass counts it as refused before.
TEST(OncePass, SendRefusesABatchTooBigForAnyRequestAsItIsReadAndCountsItAsItsOwn) {
  const std::string big = "{ [\"tooltips\"] = \"" + std::string(8'000'000, 't') + "\" }";
  const std::string head =
      "Game folder: game\n"
      "  _retail_ [main]: addon installed ?\n"
      "Reading game/_retail_/WTF/Account/<account>/SavedVariables/"
      "VoviredaZazode.lua\n";
  const std::string body = request_body("batch_too_big_request.json");
  struct Case {
    const char* name;
    bool with_sendable;
    std::string report;  // after the head
    std::string message;
    std::size_t uploads;
  } cases[] = {
      {"beside a batch it sends", true,
       "1 batch(es) waiting (1 new from the files), 0 sent before, 0 refused before\n"
       "  1700000000-2 (addon VZ 1.0): kills 2\n" +
           request_line("1 batch(es)", body) +
           "  1700000000-1 is too big to send\n"
           "Sent 1 batch, 1 refused (1 request(s), 1 stored, 0 already there, 1 refused)\n",
       "Sent 1 batch, 1 refused", 1},
      {"alone", false,
       "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"
       "  1700000000-1 is too big to send\n"
       "Sent 0 batches, 1 refused (0 request(s), 0 stored, 0 already there, 1 refused)\n",
       "Sent 0 batches, 1 refused", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.add_flavor("_retail_");
    world.add_saved_variables(
        "_retail_", "A1",
        saved_variables(
            "\t\t[\"1700000000-1\"] = " + big + ",\n" +
            (c.with_sendable ? "\t\t[\"1700000000-2\"] = { [\"kills\"] = { 1, 2 } },\n" : "")));
    upload::Config start;
    start.token = "tok";
    ASSERT_TRUE(upload::save_config(start, world.qn()).ok());
    FakeSite& site = world.fake_site();
    site.answer("/api/addon/upload", {200, {}, R"({"stored":["1700000000-2"]})"});

    const ChildResult r = world.run({"--once", "--send", "--game", "game"});
    EXPECT_EQ(r.out, version_line(world.site()) + head + c.report);
    EXPECT_EQ(r.exit_code, 0);
    const auto uploads = site.requests("/api/addon/upload");
    ASSERT_EQ(uploads.size(), c.uploads);
    if (c.uploads == 1) {
      EXPECT_EQ(uploads[0].inflated, body);
    }

    const upload::State state = upload::load_state(world.qn()).value();
    ASSERT_EQ(state.bad.size(), 1u);
    EXPECT_EQ(state.bad.at("1700000000-1").status, 413);
    EXPECT_EQ(state.bad.at("1700000000-1").message, "too big to send");
    EXPECT_EQ(state.uploaded.size(), c.uploads);
    EXPECT_EQ(state.uploaded.contains("1700000000-2"), c.with_sendable);
    EXPECT_EQ(state.last_message, c.message);
    EXPECT_TRUE(upload::load_queue(world.qn()).value().empty());
    const auto rejected = json::read_json(read_file(world.qn() / "rejected" / "1700000000-1.json"));
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(rejected->find("batch").find("tooltips").as_string().size(), 8'000'000u);

    const ChildResult again = world.run({"--once", "--send", "--game", "game"});
    EXPECT_EQ(again.out, version_line(world.site()) + head +
                             "0 batch(es) waiting (0 new from the files), " +
                             std::to_string(c.uploads) +
                             " sent before, 1 refused before\n"
                             "Nothing to send.\n");
  }
}

TEST(OncePass, SendWithHotfixFailsWhenEitherStepFails) {
  struct Case {
    const char* name;
    FakeAnswer upload;
    FakeAnswer hotfix;
    std::string upload_line;
    std::string hotfix_line;
    int code;
  } cases[] = {
      {"both go up",
       {200, {}, R"({"stored":["1733990412-1","1733994071-1","1734001203-1","1734001999-1"]})"},
       {200, {}, R"({"stored":true})"},
       "Sent 4 batches (1 request(s), 4 stored, 0 already there, 0 refused)\n",
       "Sent the item cache (1 file) (1 stored, 0 sent before)\n",
       0},
      {"the upload fails",
       {500, {}, ""},
       {200, {}, R"({"stored":true})"},
       "The site is busy (HTTP 500); trying again later (1 request(s), 0 stored, 0 already there, "
       "0 "
       "refused)\n",
       "Sent the item cache (1 file) (1 stored, 0 sent before)\n",
       1},
      {"the item cache fails",
       {200, {}, R"({"stored":["1733990412-1","1733994071-1","1734001203-1","1734001999-1"]})"},
       {503, {}, ""},
       "Sent 4 batches (1 request(s), 4 stored, 0 already there, 0 refused)\n",
       "The site is busy (HTTP 503) (trying again in an hour) (0 stored, 0 sent before)\n",
       1},
  };
  for (const auto& c : cases) {
    World world;
    world.copy_sample(world.game());
    FakeSite& site = world.fake_site();
    site.answer("/api/addon/register", {200, {}, R"({"install":"i","token":"t"})"});
    site.answer("/api/addon/upload", c.upload);
    site.answer("/api/addon/hotfix", c.hotfix);

    const ChildResult r = world.run({"--once", "--send", "--hotfix", "--game", "game"});
    EXPECT_EQ(
        r.out,
        sample_head(world.site()) +
            "4 batch(es) waiting (4 new from the files), 0 sent before, 0 refused before\n" +
            kSampleBatches + request_line("4 batch(es)", request_body("sample_request.json")) +
            c.upload_line +
            "Item cache _classic_beta_/enUS: game/_classic_beta_/Cache/ADB/enUS/DBCache.bin\n" +
            c.hotfix_line)
        << c.name;
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(upload::load_config(world.qn()).value().token, "t") << c.name;
  }
}

// QN_HOME may hold any bytes. A record there that cannot be read is named with its path, which
// the report escapes as it escapes every outside text.
TEST(OncePass, ARecordThatCannotBeReadIsNamedWithItsPathEscaped) {
  World world;
  const fs::path qn = world.root() / "q\x1b]0;x\x07\r\nFAKE\xc2\x9b\xff";
  fs::create_directories(qn / "state.json");
  const ChildResult r = world.run({"--once", "--send"}, std::nullopt, std::nullopt, qn);
  EXPECT_EQ(r.out, world.root().string() +
                       "/q\\u{1b}]0;x\\u{7}\\u{d}\\u{a}FAKE\\u{9b}\xef\xbf\xbd/state.json: Is a "
                       "directory (os error 21)\n");
  EXPECT_EQ(r.exit_code, 1);
}

// Prices too big to go beside even one batch go in no request, pass after pass. The report
// and the pass's message, which the window shows, say so and why; the batches go as usual.
TEST(OncePass, AuctionatorPricesThatFitNoRequestAreSaidToBeLeftOut) {
  World world;
  world.add_flavor("_retail_");
  const fs::path saved = world.add_saved_variables(
      "_retail_", "A", saved_variables("\t\t[\"1700000000-1\"] = { loot = { 1 } },\n"));
  write_file(saved.parent_path() / "Auctionator.lua",
             testing_support::many_auctionator_prices(80'000));
  const std::string left_out =
      "Auctionator prices left out: 9.28 MB is over the request limit of 7.93 MB";
  const std::string body =
      R"({"addon":"VZ 1.0","batches":[{"id":"1700000000-1","loot":[1]}],"dedirizer":")" +
      std::string(base::kVersion) + R"(","v":1,"via":"dedirizer"})";
  const std::string report =
      version_line(world.site()) +
      "Game folder: game\n"
      "  _retail_ [main]: addon installed ?\n"
      "Reading game/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua\n"
      "1 batch(es) waiting (1 new from the files), 0 sent before, 0 refused before\n"
      "  1700000000-1 (addon VZ 1.0): loot 1\n"
      "Auctionator: 1 realm key(s), 80000 item(s) with prices in the last 7 days\n" +
      request_line("1 batch(es)", body) + left_out + "\n";

  ChildResult r = world.run({"--once", "--auctionator", "--game", "game"});
  EXPECT_EQ(r.out, report + "Dry run: nothing was sent. Add --send to send it to " + world.site() +
                       "/api/addon/upload.\n");
  EXPECT_EQ(r.exit_code, 0);

  FakeSite& site = world.fake_site();
  site.answer("/api/addon/register", {200, {}, R"({"install":"i","token":"t"})"});
  site.answer("/api/addon/upload", {200, {}, R"({"stored":["1700000000-1"]})"});
  r = world.run({"--once", "--send", "--auctionator", "--game", "game"});
  EXPECT_EQ(r.out, report + "Sent 1 batch; " + left_out +
                       " (1 request(s), 1 stored, 0 already there, 0 refused)\n");
  EXPECT_EQ(r.exit_code, 0);
  const auto uploads = site.requests("/api/addon/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].inflated, body);
  const upload::State state = upload::load_state(world.qn()).value();
  EXPECT_EQ(state.last_message, "Sent 1 batch; " + left_out);
  // Never sent, so offered again by the next pass, which says it again.
  EXPECT_EQ(state.auctionator_sent, std::nullopt);
  EXPECT_FALSE(state.totals.contains("auctionator"));
}

// One item cache that fails beside one sent before: line 21 names the failure, not "no new
// rows". A cache over the limit is a per-file error like any other; memory running out fails
// the run, and the pass, as it does anywhere else in the pass.
TEST(OncePass, SendWithHotfixNamesACacheThatFailsBesideOneSentBefore) {
  const std::string settled =
      read_file(kSample / "_classic_beta_" / "Cache" / "ADB" / "enUS" / "DBCache.bin");
  struct Case {
    const char* name;
    bool no_memory;
    std::string not_sent;
    std::string summary;
    int code;
  } cases[] = {
      {"a cache over 16 MB", false, "  not sent: _b_/enUS: larger than 16 MB\n",
       "Item cache not sent: _b_/enUS: larger than 16 MB (0 stored, 1 sent before)\n", 0},
      {"memory running out", true, "",
       std::string(upload::kNoMemoryForPass) + " (0 stored, 1 sent before)\n", 1},
  };
  for (const Case& c : cases) {
    if (c.no_memory && testing_support::kAddressSanitizer) {
      std::cout << "not tested in this build: " << c.name << " ("
                << testing_support::kNoForkBesideThreadsUnderSanitizer << ")\n";
      continue;
    }
    World world;
    write_file(world.add_flavor("_a_") / "Cache" / "ADB" / "enUS" / "DBCache.bin", settled);
    const fs::path other = world.add_flavor("_b_") / "Cache" / "ADB" / "enUS" / "DBCache.bin";
    write_file(other, c.no_memory ? settled : "");
    if (!c.no_memory) {
      ASSERT_EQ(::truncate(other.c_str(), static_cast<off_t>(16'000'001)), 0);
    }
    upload::State state;
    state.hotfix_sent["_a_/enUS"] = upload::sha256_hex(settled);
    ASSERT_TRUE(upload::save_state(state, world.qn()).ok());
    const std::vector<std::string> args = {"--once", "--send", "--hotfix", "--game", "game"};

    std::string code, out;
    if (c.no_memory) {
      std::tie(code, out) = run_without_a_compressor(world, args);
    } else {
      const ChildResult r = world.run(args);
      code = "exit " + std::to_string(r.exit_code);
      out = r.out;
    }
    EXPECT_EQ(out, version_line(world.site()) +
                       "Game folder: game\n"
                       "  _a_ [main]: addon installed ?\n"
                       "  _b_: addon installed ?\n"
                       "No VoviredaZazode.lua in any WTF/Account/*/SavedVariables yet: play with "
                       "the addon, then /reload or log out.\n"
                       "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused "
                       "before\n"
                       "Nothing to send.\n"
                       "Item cache _a_/enUS: game/_a_/Cache/ADB/enUS/DBCache.bin\n"
                       "Item cache _b_/enUS: game/_b_/Cache/ADB/enUS/DBCache.bin\n" +
                       c.not_sent + c.summary)
        << c.name;
    EXPECT_EQ(code, "exit " + std::to_string(c.code)) << c.name;
    EXPECT_EQ(upload::load_state(world.qn()).value().hotfix_message,
              c.summary.substr(0, c.summary.find(" (0 stored")))
        << c.name;
    EXPECT_TRUE(world.fake_site().requests("/api/addon/hotfix").empty()) << c.name;
  }
}

TEST(OncePass, SendWithAnEmptyQueueAndNoCacheStillSavesTheConfiguration) {
  World world;
  world.add_flavor("_retail_");
  const ChildResult r = world.run({"--once", "--send", "--hotfix", "--game", "game"});
  EXPECT_EQ(r.out,
            version_line(world.site()) +
                "Game folder: game\n"
                "  _retail_ [main]: addon installed ?\n"
                "No VoviredaZazode.lua in any WTF/Account/*/SavedVariables yet: play with the "
                "addon, then /reload or log out.\n"
                "0 batch(es) waiting (0 new from the files), 0 sent before, 0 refused before\n"
                "Nothing to send.\n"
                "No item cache found yet: it appears once the game has run (0 stored, 0 sent "
                "before)\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(upload::load_config(world.qn()).value(), upload::Config{});
  EXPECT_TRUE(fs::exists(world.qn() / "config.json"));
  EXPECT_TRUE(world.fake_site().requests().empty());
}

// GLib's own start-up runs before main in every process that links it, and under a tight
// memory limit it can wait for ever; the command-line pass must not load it (only the window's
// module does). The dynamic loader lists what the program loads without starting it.
TEST(Program, TheCommandLineProgramLoadsNoGLib) {
  const ChildResult r =
      testing_support::run_child(DEDIRIZER_BINARY, {}, {"LD_TRACE_LOADED_OBJECTS=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libcurl"), std::string::npos) << r.out;
  for (const char* library : {"libglib-2.0", "libgio-2.0", "libgobject-2.0"})
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << " in\n" << r.out;
}

#ifndef DEDIRIZER_BINARY_HAS_SHELL
// A build with the desktop shell opens the window instead (tests/desktop).
TEST(Program, WithoutOnceTheDesktopWindowIsNotAvailableHere) {
  World world;
  const ChildResult r = world.run({"--autostart"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The desktop window is not available in this build; use --once.\n");
  EXPECT_EQ(r.exit_code, 2);
}
#endif

}  // namespace
