#include "base/text.hpp"

#include <cstdint>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when none starts there. On 0, *skip
// is the length of the maximal invalid subpart (at least 1), per Unicode's substitution rule.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t* skip) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = b(i);
  *skip = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const std::uint8_t c = b(i + k);
    const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    *skip = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t skip = 1;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, &skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t skip = 1;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one step; most texts are valid throughout.
    std::size_t run = i;
    std::size_t n;
    while (run < bytes.size() && (n = sequence_length(bytes, run, &skip)) != 0) run += n;
    out.append(bytes.data() + i, run - i);
    if (run == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i = run + skip;
  }
  return out;
}

}  // namespace base
