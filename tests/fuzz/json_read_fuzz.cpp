// Feeds arbitrary bytes to the JSON reader beside simdjson's own DOM reading of them. The two
// must agree on every document, except where the DOM refuses a number that fits no 64-bit
// kind: there the reader may accept the document, and what it accepts must be a document that
// the DOM reads as the same values once its infinities are written as null. The padded and the
// copied reading, and the sorted and the as-written one, must give the same value.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_io.hpp"

namespace {

bool has_infinity(json::JsonView v) {
  if (v.is_float()) return std::isinf(v.as_float());
  for (const json::JsonView e : v.elements())
    if (has_infinity(e)) return true;
  for (const auto& member : v.members())
    if (has_infinity(member.value)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::read_json(text);

  std::string padded(text);
  padded.append(json::kReadPadding, 'x');
  auto in_place = json::read_json(json::PaddedText{std::string_view(padded).substr(0, size)});
  if (value.ok() != in_place.ok() || (value.ok() && *value != *in_place)) std::abort();
  auto as_written = json::read_json(text, json::KeyOrder::AsWritten);
  if (value.ok() != as_written.ok()) std::abort();
  if (value.ok() && json::JsonValue(as_written->view()) != *value) std::abort();

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size()).get(root);
  if (error != simdjson::NUMBER_ERROR) {
    if (value.ok() != (error == simdjson::SUCCESS)) std::abort();
    if (value.ok() && has_infinity(*value)) std::abort();
    return 0;
  }
  if (!value.ok()) return 0;
  // Accepted beside a refused number: the reader's value, infinities as null, is a document.
  const std::string written = json::write_compact(*value);
  auto again = json::read_json(written);
  if (!again.ok() || parser.parse(written).error() != simdjson::SUCCESS) std::abort();
  if (json::write_compact(*again) != written || !json::equal_as_stored(*again, *value)) std::abort();
  return 0;
}
