// Reads each FILE as one account's Auctionator.lua, as an upload pass with Auctionator prices
// on does, and prints the realms and items of the merged result. Nothing else runs, so the
// process's time and peak memory are the reader's.
//
//   auctionator_read FILE...
#include <cstdio>
#include <filesystem>
#include <vector>

#include "game/auctionator.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  std::vector<game::AccountFile> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    accounts.push_back({file.parent_path() / "VoviredaZazode.lua", file});
  }
  const auto prices = game::read_auctionator(true, accounts);
  std::size_t items = 0;
  if (prices) {
    for (const auto& [realm, realm_items] : prices->members()) items += realm_items.size();
  }
  std::printf("%zu realms, %zu items\n", prices ? prices->size() : 0, items);
  return prices ? 0 : 1;
}
