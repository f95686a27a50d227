// Reads one DBCache.bin the way an item-cache run does before any request: the whole file in
// one buffer, validation, the rows with their digests, and the SHA-256 of the whole file.
//   build/bench/dbcache_rows FILE
// Compare its wall time and peak memory with `sha256sum FILE` (see README, Performance).
#include <cstdio>

#include "base/file_read.hpp"
#include "hotfix/item_cache.hpp"
#include "upload/digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const auto bytes = base::read_file_pages(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().c_str());
    return 1;
  }
  const std::string_view text(bytes->data(), bytes->size());
  const auto build = hotfix::validate_db_cache(text);
  if (!build) {
    std::fprintf(stderr, "%s: %s\n", argv[1], build.error().c_str());
    return 1;
  }
  const hotfix::RowMap rows = hotfix::collect_rows(text);
  const std::string digest = upload::sha256_hex(text);
  std::printf("%s  %s  build %u, %zu bytes, %zu rows\n", digest.c_str(), argv[1], build.value(),
              bytes->size(), rows.size());
  return 0;
}
