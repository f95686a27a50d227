// The auction prices that the separate addon Auctionator keeps in its Auctionator.lua, read
// from every account, cut to the last seven days of data of each file and merged, for the
// upload body. Reads files only; caller's thread (worker or command-line pass); keeps nothing.
#pragma once

#include <optional>
#include <vector>

#include "game/accounts.hpp"
#include "json/json_value.hpp"

namespace game {

// None when `enabled` is off (no file is read) or when no file yields any price. Otherwise an
// object realm -> item -> [[day, price], ...] ascending by day, both JSON integers. Where two
// files hold the same day of an item, the earlier account file wins. Never fails: unreadable
// files, parse errors and malformed entries are skipped.
std::optional<json::JsonValue> read_auctionator(bool enabled,
                                                const std::vector<AccountFile>& account_files);

}  // namespace game
