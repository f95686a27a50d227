// The small file-system steps that the program's readers and writers share: the text of a
// failed system call, the open that keeps only a regular file, the checks a writer makes of a
// file it found at its own name, folders opened, listed and made, and a write of a whole
// buffer. No state: any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace base {

// The operating system's description of an error number followed by the number:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// That text as a failure.
Error os_failure(int error_number);

struct OpenedFile {
  Fd fd;
  struct stat info;  // as the open found the file
};

// Opens `path` (relative to the folder open at `at`, or AT_FDCWD) with `flags` and, with
// O_CREAT, `mode`, and keeps it only when it is a regular file. The open itself never waits:
// O_NONBLOCK is added for the open alone, so a FIFO without its other end or a file under a
// lease fails at once instead of hanging the caller; reads and writes afterwards block as
// usual. O_CLOEXEC and O_NOCTTY are always added. Errors: the system's ("Is a directory" for
// a folder, also when it opened), or "not a regular file". On failure `error_number`, when
// given, is set to the number of the system's error (EISDIR for a folder), 0 for a file that
// is not a regular one.
Result<OpenedFile> open_regular_file(int at, const std::filesystem::path& path, int flags,
                                     mode_t mode = 0, int* error_number = nullptr);

// For a writer that is about to replace the content of a file it found at its own name: the
// file must belong to this user and have no other name, or the writer would hand its bytes to
// someone else or change a file elsewhere. "owned by another user", "has other hard links".
Result<void> owned_alone(const struct stat& info);

// Whether two stat records are of one file.
bool same_file(const struct stat& a, const struct stat& b);

// A folder open for the *at calls. With `follow_link` false a symbolic link in the folder's
// place is refused (the system's "Not a directory" or "Too many levels of symbolic links").
Result<Fd> open_folder(const std::filesystem::path& path, bool follow_link);

// The names in the folder open at `folder` ("." and ".." left out), in no particular order.
// The descriptor stays the caller's, its position untouched.
Result<std::vector<std::string>> folder_names(int folder);

// mkdir -p: `folder` and every missing folder above it, each new one with 0777 less the umask;
// an existing folder is no error. The system's error of the first step that failed.
Result<void> create_folders(const std::filesystem::path& folder);

// Writes all of `bytes` at the descriptor's position, repeating interrupted and short writes.
// The system's error of the write that failed.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace base
