// libFuzzer target: any bytes given to the CBOR map reader. It must accept exactly the
// documents that a strict reading of CBOR's grammar below accepts, which knows nothing of how
// the reader works: one well-formed item that is a map, at most 256 containers deep, without
// tags, with only the simple values false, true, null and undefined, and only keys that a Lua
// table can have. A value read is an object whose keys are all UTF-8, that holds no more
// values than the document has bytes, and whose copy is equal to it; the document cut by its
// last byte, or with a byte more, is refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "game/cbor.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kMaxDepth = 256;

class StrictCbor {
 public:
  explicit StrictCbor(std::string_view bytes) : bytes_(bytes) {}

  bool accepts() {
    if (bytes_.empty() || static_cast<unsigned char>(bytes_[0]) >> 5 != 5) return false;
    return item(0, false) && pos_ == bytes_.size();
  }

 private:
  bool byte(unsigned& out) {
    if (pos_ >= bytes_.size()) return false;
    out = static_cast<unsigned char>(bytes_[pos_++]);
    return true;
  }

  // The argument of a head with additional information `info`; none for 31 (indefinite).
  bool argument(unsigned info, std::uint64_t& out) {
    out = info < 24 ? info : 0;
    if (info < 24 || info == 31) return true;
    if (info > 27) return false;
    const std::size_t length = std::size_t{1} << (info - 24);
    for (std::size_t i = 0; i < length; ++i) {
      unsigned b;
      if (!byte(b)) return false;
      out = out << 8 | b;
    }
    return true;
  }

  bool at_break() const {
    return pos_ < bytes_.size() && static_cast<unsigned char>(bytes_[pos_]) == 0xff;
  }

  bool skip(std::uint64_t length) {
    if (length > bytes_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  // Whether the float of `bits` (of a half, a single or a double) is finite.
  static bool finite_float(unsigned info, std::uint64_t bits) {
    if (info == 25) return (bits & 0x7c00) != 0x7c00;
    if (info == 26) return (bits & 0x7f800000) != 0x7f800000;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return std::isfinite(value);
  }

  // One item `depth` containers deep; a key when `key`.
  bool item(std::size_t depth, bool key) {
    unsigned head;
    if (!byte(head)) return false;
    const unsigned major = head >> 5;
    const unsigned info = head & 31;
    std::uint64_t n;
    if (!argument(info, n)) return false;
    const bool indefinite = info == 31;
    switch (major) {
      case 0:
      case 1:
        return !indefinite;
      case 2:
      case 3:
        if (!indefinite) return skip(n);
        while (!at_break()) {
          unsigned chunk;
          if (!byte(chunk) || chunk >> 5 != major || (chunk & 31) == 31) return false;
          std::uint64_t length;
          if (!argument(chunk & 31, length) || !skip(length)) return false;
        }
        ++pos_;
        return true;
      case 4:
      case 5: {
        if (key || depth + 1 > kMaxDepth) return false;
        const std::size_t per_entry = major == 5 ? 2 : 1;
        for (std::uint64_t i = 0; indefinite ? !at_break() : i < n; ++i) {
          if (pos_ >= bytes_.size()) return false;
          for (std::size_t part = 0; part < per_entry; ++part) {
            if (!item(depth + 1, major == 5 && part == 0)) return false;
          }
        }
        if (indefinite) ++pos_;
        return true;
      }
      case 6:
        return false;
      default:
        if (info == 20 || info == 21) return true;
        if (info == 22 || info == 23) return !key;
        if (info >= 25 && info <= 27) return !key || finite_float(info, n);
        return false;
    }
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void check_keys(json::JsonView value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.members()) {
      check(base::is_valid_utf8(key));
      check_keys(member);
    }
  } else if (value.is_array()) {
    for (const json::JsonView element : value.elements()) check_keys(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = game::read_cbor_map(bytes);
  check(value.has_value() == StrictCbor(bytes).accepts());
  if (!value) return 0;
  check(value->is_object());
  check_keys(*value);
  check(value->view().value_count() <= size);
  check(json::JsonValue(value->view()) == *value);
  check(!game::read_cbor_map(bytes.substr(0, size - 1)));
  check(!game::read_cbor_map(std::string(bytes) + '\0'));
  return 0;
}
