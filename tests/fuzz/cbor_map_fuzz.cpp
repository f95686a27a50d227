// libFuzzer target: any bytes given to the CBOR map reader and to the realm price reader. Both
// must accept exactly the documents that a strict reading of CBOR's grammar below accepts,
// which knows nothing of how the readers work: one well-formed item that is a map (after any
// self-describing tags), at most 256 containers deep. Tags, simple values and keys of any kind
// are well-formed; what no Lua table holds is left out, not refused. A value read is an object
// whose keys are all UTF-8, that holds no more values than the document has bytes, and whose
// copy is equal to it; the document cut by its last byte, or with a byte more, is refused. The
// prices of an item are days ascending, each once, within seven days of the highest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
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
    // The top item, through self-describing tags (tag 55799 in any width), must be a map.
    for (;;) {
      const std::size_t at = pos_;
      unsigned head;
      std::uint64_t number;
      if (!byte(head)) return false;
      if (head >> 5 == 6 && argument(head & 31, number) && (head & 31) != 31 && number == 55799) {
        continue;
      }
      pos_ = at;
      break;
    }
    if (static_cast<unsigned char>(bytes_[pos_]) >> 5 != 5) return false;
    return item(0) && pos_ == bytes_.size();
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

  // One item `depth` containers deep.
  bool item(std::size_t depth) {
    unsigned head;
    if (!byte(head)) return false;
    const unsigned major = head >> 5;
    const unsigned info = head & 31;
    std::uint64_t n;
    if (!argument(info, n)) return false;
    const bool indefinite = info == 31;
    switch (major) {
      case 0:
      case 1: return !indefinite;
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
        if (depth + 1 > kMaxDepth) return false;
        const std::size_t per_entry = major == 5 ? 2 : 1;
        for (std::uint64_t i = 0; indefinite ? !at_break() : i < n; ++i) {
          if (pos_ >= bytes_.size()) return false;
          for (std::size_t part = 0; part < per_entry; ++part) {
            if (!item(depth + 1)) return false;
          }
        }
        if (indefinite) ++pos_;
        return true;
      }
      case 6: return !indefinite && item(depth);  // a tag is on one item, and nests no container
      default:
        if (info < 24 || (info >= 25 && info <= 27)) return true;
        if (info == 24) return n >= 32;  // below 32 a simple value has a head of its own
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
  const bool accepted = StrictCbor(bytes).accepts();
  check(value.has_value() == accepted);
  std::size_t items = 0;
  const bool whole = game::read_cbor_realm(
      bytes, {}, [&](std::string_view, std::optional<game::ItemPrices> prices) {
        ++items;
        if (!prices) return;
        check(!prices->days.empty() || prices->current);
        for (std::size_t i = 1; i < prices->days.size(); ++i) {
          check(prices->days[i - 1].first < prices->days[i].first);
        }
        if (!prices->days.empty()) {
          check(prices->days.back().first - prices->days.front().first <= 6);
        }
      });
  check(whole == accepted);
  check(items <= size);
  if (!value) return 0;
  check(value->is_object());
  check_keys(*value);
  check(value->view().value_count() <= size);
  check(json::JsonValue(value->view()) == *value);
  check(!game::read_cbor_map(bytes.substr(0, size - 1)));
  check(!game::read_cbor_map(std::string(bytes) + '\0'));
  return 0;
}
