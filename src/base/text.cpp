#include "base/text.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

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

// End of the longest valid run that starts at i. When it ends before the text does, *skip
// is the length of the invalid subpart found there. Saved-variables files are tens of MB of
// mostly ASCII, so ASCII is passed eight bytes at a time.
std::size_t valid_run_end(std::string_view bytes, std::size_t i, std::size_t* skip) {
  const std::size_t size = bytes.size();
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(bytes, i, skip);
    if (n == 0) return i;
    i += n;
  }
  return size;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void choose_utf8_check() { [[maybe_unused]] const bool valid = simdjson::validate_utf8("", 0); }

std::string_view utf8_text(std::string_view bytes, std::string& lossy) {
  if (is_valid_utf8(bytes)) return bytes;
  lossy = to_utf8_lossy(bytes);
  return lossy;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t skip = 1;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one step; most texts are valid throughout.
    const std::size_t run = valid_run_end(bytes, i, &skip);
    out.append(bytes.data() + i, run - i);
    if (run == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i = run + skip;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte length of the white-space character that starts at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::size_t left = text.size() - i;
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  if (lead == 0xC2 && left >= 2) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && left >= 3) {
    const char32_t c = (char32_t{lead} & 0x0F) << 12 | (char32_t{b(i + 1)} & 0x3F) << 6 |
                       (char32_t{b(i + 2)} & 0x3F);
    const bool continuation = (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80;
    return continuation && is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Byte length of the white-space character that ends just before text[end], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < n; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string escape_controls(std::string_view bytes) {
  std::string lossy;
  const std::string_view text = utf8_text(bytes, lossy);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    std::uint8_t control;
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      // Valid UTF-8, so a continuation byte follows: C2 80-C2 9F are U+0080-U+009F.
      control = static_cast<std::uint8_t>(text[++i]);
    } else {
      out.push_back(text[i]);
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out.append("\\u{");
    if (control >= 0x10) out.push_back(kHex[control >> 4]);
    out.push_back(kHex[control & 0x0F]);
    out.push_back('}');
  }
  return out;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace base
