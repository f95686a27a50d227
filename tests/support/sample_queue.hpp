// Test helper: a queue of two batches whose first holds every kind of value, for the tests of
// queue.json and of the refused-batch files. Header-only; for tests only.
#pragma once

#include <cstdint>

#include "json/json_value.hpp"
#include "upload/queue_file.hpp"

namespace testing_support {

inline upload::QueueMap two_batches() {
  using json::JsonValue;
  using upload::Queued;
  upload::QueueMap queue;
  queue["1700000000-1"] =
      Queued{"VoviredaZazode 1.2",
             JsonValue::object({{"npcs", JsonValue::object({{"123", JsonValue::object({
                                                                        {"name", "Hogger"},
                                                                        {"x", 0.25},
                                                                        {"y", 1e16},
                                                                    })}})},
                                {"loot", JsonValue(json::JsonArray{JsonValue(std::uint64_t{5}),
                                                                   JsonValue(std::int64_t{-2})})},
                                {"realm", JsonValue::empty_object()},
                                {"auctions", JsonValue(json::JsonArray{})}})};
  queue["1700000000-2"] = Queued{"", JsonValue(nullptr)};
  return queue;
}

}  // namespace testing_support
