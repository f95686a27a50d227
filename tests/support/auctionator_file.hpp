// Test helper: the text of an Auctionator.lua whose prices are too many for any upload request.
// Header-only; tests only.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// One realm "R" of `items` items, "100000" on, each priced 123456 on the seven days 19994 to
// 20000 (items up to 900,000, whose keys all have six digits). As the upload body holds them,
// {"R":{...}}, each item takes 115 bytes of JSON and one comma between two: the prices are
// 7 + 116 * items bytes, 9,280,007 for 80,000 items.
inline std::string many_auctionator_prices(std::size_t items) {
  std::string days;
  for (int day = 19994; day <= 20000; ++day) days += "[\"" + std::to_string(day) + "\"]=123456,";
  std::string text = "AUCTIONATOR_PRICE_DATABASE = {\n[\"__dbversion\"] = 6,\n[\"R\"] = {\n";
  text.reserve(text.size() + items * (days.size() + 24));
  for (std::size_t i = 0; i < items; ++i)
    text += "[\"" + std::to_string(100000 + i) + "\"]={[\"h\"]={" + days + "}},\n";
  return text + "},\n}\n";
}

}  // namespace testing_support
