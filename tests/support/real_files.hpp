// Files the game wrote for real players, kept outside the project and never copied into it:
// the folder that DEDIRIZER_REAL_FILES names, else shared/real-files beside the project's
// folder. Tests that read them skip when they are absent, and say how to run them.
// Header-only; tests only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

inline constexpr char kRealFilesVariable[] = "DEDIRIZER_REAL_FILES";

// `part` (such as "savedvariables") of the real files' folder. TEST_DATA_DIR is
// <source>/tests/<module>/data.
inline std::filesystem::path real_files(const std::string& part) {
  if (const char* folder = std::getenv(kRealFilesVariable); folder != nullptr && *folder != '\0')
    return std::filesystem::path(folder) / part;
  const std::filesystem::path source =
      std::filesystem::path(TEST_DATA_DIR).parent_path().parent_path().parent_path();
  return (source.parent_path() / "shared" / "real-files" / part).lexically_normal();
}

// Why a test of the real files in `folder` (from real_files) does not run.
inline std::string no_real_files(const std::filesystem::path& folder) {
  return "no real files at " + folder.string() + ": to run this test, set " + kRealFilesVariable +
         " to the folder that holds " + folder.filename().string() + "/";
}

}  // namespace testing_support
