// The refused-batch files in rejected/ of the data folder: one file per refused batch, for the
// user to look at, never read by the program. A game file decides how many batches are refused
// and how large they are, so the folder is held to a cap: the oldest files go first. Called from
// the thread that owns the engine; the refusals themselves stay in State.bad.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "upload/queue_file.hpp"

namespace upload {

// Whether `name` is one that rejected_file_name gives: the kept characters of an id, ".json".
bool is_rejected_file_name(std::string_view name);

// Writes `queued` as the file of the refused batch `id` in `folder` (the data folder's
// rejected/) with write_atomic, then holds the folder to `cap` (cap_rejected_folder). A file
// that alone would be larger than the cap is not written, and neither is any file when
// `folder` is a symbolic link. Every failure, memory running out included, is ignored: the
// file is only for the user to look at. The default cap is the queue's (kQueueCap).
void write_rejected_file(const std::filesystem::path& folder, std::string_view id,
                         const Queued& queued);
void write_rejected_file(const std::filesystem::path& folder, std::string_view id,
                         const Queued& queued, std::uint64_t cap);

// Removes refused-batch files from `folder`, oldest first (by modification time, then by
// name), until those left take at most `cap` bytes on disk, each counted as the larger of its
// length and its allocated blocks. Only the program's own files count and go: regular files
// of this user's, with no other name, whose name is_rejected_file_name. Anything else there
// (a link, a folder, a FIFO, another user's file, another name) is neither counted nor
// touched, and no link is followed, the folder's own place included. Nothing is reported.
void cap_rejected_folder(const std::filesystem::path& folder, std::uint64_t cap);

}  // namespace upload
