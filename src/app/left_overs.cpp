#include "app/left_overs.hpp"

#include <filesystem>
#include <string_view>

#include "hotfix/sent_rows.hpp"
#include "upload/config.hpp"
#include "upload/state.hpp"
#include "upload/storage.hpp"

namespace app {
namespace {

// A name that rejected_file_name gives: the kept characters of an id, then ".json".
bool is_rejected_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".json";
  if (!name.ends_with(kExtension)) return false;
  return upload::rejected_file_name(name.substr(0, name.size() - kExtension.size())) == name;
}

}  // namespace

void remove_left_over_files() {
  // Under QN_HOME both folders are one, and each call takes only its own files' names.
  upload::remove_left_over_temp_files(
      upload::config_dir(), upload::FolderLink::Follow,
      [](std::string_view name) { return name == upload::kConfigFileName; });
  const std::filesystem::path data = upload::data_dir();
  upload::remove_left_over_temp_files(data, upload::FolderLink::Follow, [](std::string_view name) {
    return name == upload::kStateFileName || name == upload::kQueueFileName;
  });
  upload::remove_left_over_temp_files(data / upload::kRejectedFolderName,
                                      upload::FolderLink::Refuse, is_rejected_file_name);
  hotfix::remove_left_over_sent_rows_files();
}

}  // namespace app
