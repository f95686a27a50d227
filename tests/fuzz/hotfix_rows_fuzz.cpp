// Feeds arbitrary bytes to the item-cache readers: the DBCache.bin validation and row walk, and
// the row-file decoder of the sent-rows files and the site's lists. Checks that they never read
// outside the buffer, that the rows of a valid cache are strictly ordered, and that a decoded
// row file encodes back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hotfix/item_cache.hpp"
#include "hotfix/sent_rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (hotfix::validate_db_cache(bytes).ok()) {
    const hotfix::RowMap rows = hotfix::collect_rows(bytes);
    const hotfix::Row* previous = nullptr;
    for (const hotfix::Row& r : rows) {
      if (previous != nullptr && !(previous->key < r.key)) std::abort();
      if (hotfix::is_new_row(r.key, r.value, rows)) std::abort();
      previous = &r;
    }
  } else {
    (void)hotfix::collect_rows(bytes);  // must stay inside any buffer
  }
  for (std::string_view magic : {hotfix::kSentRowsMagic, hotfix::kSiteRowsMagic}) {
    const auto decoded = hotfix::decode_row_file(bytes, magic);
    if (!decoded) continue;
    const auto again = hotfix::decode_row_file(
        hotfix::encode_row_file(magic, decoded->build, decoded->rows), magic);
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
