// Test helper: text that gzip cannot shrink below six bits a character, so a body's gzip size
// tracks its JSON size. The same seed gives the same text. Header-only; for tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

inline std::string noise(std::size_t n, std::uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(n, ' ');
  for (char& c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = kAlphabet[(seed >> 24) & 63];
  }
  return text;
}

}  // namespace testing_support
