// Feeds arbitrary bytes to the readers of config.json, state.json and queue.json. Checks that
// they never crash, that what they accept writes back to bytes that read the same, and that
// the queue reader, which walks the outer objects itself, agrees with a plain reading of the
// whole document wherever that reading is not refused as too deep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_io.hpp"
#include "upload/config.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace {

using upload::Queued;
using upload::QueueMap;

std::optional<QueueMap> whole_document_queue(std::string_view text, bool& too_deep) {
  auto document = json::read_json(text, json::KeyOrder::AsWritten);
  if (!document.ok()) {
    too_deep = document.error().find("deep") != std::string::npos;
    return std::nullopt;
  }
  if (!document->is_object()) return std::nullopt;
  QueueMap queue;
  bool seen = false;
  for (const auto& [key, value] : document->members()) {
    if (key != "batches") continue;
    if (seen || !value.is_object()) return std::nullopt;
    seen = true;
    for (const auto& [id, entry] : value.members()) {
      if (!entry.is_object()) return std::nullopt;
      std::optional<std::string> addon;
      std::optional<json::JsonValue> batch;
      for (const auto& [field, field_value] : entry.members()) {
        if (field == "addon") {
          if (addon || !field_value.is_string()) return std::nullopt;
          addon = std::string(field_value.as_string());
        } else if (field == "batch") {
          if (batch) return std::nullopt;
          // A copy sorts the members and keeps the last of equal keys.
          batch = json::JsonValue(field_value);
        }
      }
      if (!addon || !batch) return std::nullopt;
      queue.insert_or_assign(std::string(id), Queued{*addon, std::move(*batch)});
    }
  }
  return queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const upload::Config config = upload::config_from_json(text);
  auto config_bytes = upload::config_to_json(config);
  if (!config_bytes.ok() || upload::config_from_json(*config_bytes) != config) std::abort();

  const upload::State state = upload::state_from_json(text);
  if (upload::state_from_json(upload::state_to_json(state)) != state) std::abort();

  const QueueMap queue = upload::queue_from_json(text);
  // Bytes, not values: a number beyond the double range reads as infinity and is written as
  // null, which then reads as null.
  const std::string queue_bytes = upload::queue_to_json(queue);
  if (upload::queue_to_json(upload::queue_from_json(queue_bytes)) != queue_bytes) std::abort();
  bool too_deep = false;
  const auto expected = whole_document_queue(text, too_deep);
  // The outer levels do not count towards the nesting limit of an entry read on its own.
  if (!expected && too_deep) return 0;
  if (queue != expected.value_or(QueueMap{})) std::abort();
  return 0;
}
