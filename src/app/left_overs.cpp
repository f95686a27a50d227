#include "app/left_overs.hpp"

#include <filesystem>
#include <string_view>

#include "game/flavors.hpp"
#include "hotfix/sent_rows.hpp"
#include "upload/atomic_file.hpp"
#include "upload/config.hpp"
#include "upload/folders.hpp"
#include "upload/queue_file.hpp"
#include "upload/rejected.hpp"
#include "upload/scan.hpp"
#include "upload/state.hpp"
#include "upload/uploaded_lua.hpp"

namespace app {
namespace {

using upload::FolderLink;
using upload::TempName;

}  // namespace

void remove_left_over_files(const std::vector<game::Flavor>& flavors) {
  // Under QN_HOME both folders are one, and each call takes only its own files' names.
  upload::remove_left_over_temp_files(
      upload::config_dir(), FolderLink::Follow, TempName::PerProcess,
      [](std::string_view name) { return name == upload::kConfigFileName; });
  const std::filesystem::path data = upload::data_dir();
  upload::remove_left_over_temp_files(
      data, FolderLink::Follow, TempName::PerProcess, [](std::string_view name) {
        return name == upload::kStateFileName || name == upload::kQueueFileName;
      });
  // The program makes these folders; a link in their place is not its own.
  upload::remove_left_over_temp_files(data / upload::kRejectedFolderName, FolderLink::Refuse,
                                      TempName::PerProcess, upload::is_rejected_file_name);
  // Earlier versions let the folder grow without end; the first pass that writes holds it.
  upload::cap_rejected_folder(data / upload::kRejectedFolderName, upload::kQueueCap);
  upload::remove_left_over_temp_files(hotfix::sent_rows_dir(), FolderLink::Refuse,
                                      TempName::PerProcess, hotfix::is_sent_rows_file_name);
  // The one name that earlier versions shared among all writers of a label.
  upload::remove_left_over_temp_files(hotfix::sent_rows_dir(), FolderLink::Refuse, TempName::Shared,
                                      hotfix::is_sent_rows_name);
  for (const game::Flavor& flavor : flavors) {
    if (!flavor.addon_installed) continue;
    // The addon's folder is the player's and may well be a link to a copy elsewhere.
    upload::remove_left_over_temp_files(
        upload::uploaded_lua_dir(flavor), FolderLink::Follow, TempName::PerProcess,
        [](std::string_view name) { return name == upload::kUploadedFileName; });
  }
}

}  // namespace app
