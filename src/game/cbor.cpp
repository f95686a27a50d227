#include "game/cbor.hpp"

#include <cbor.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "json/json_builder.hpp"
#include "json/json_io.hpp"
#include "lua/reader.hpp"

namespace game {
namespace {

constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr unsigned kMajorMap = 5;

// Follows the nesting of a document that libcbor's streaming decoder reports item by item.
// The decoder builds nothing and allocates nothing; it hands over one item head, or one
// definite string whose bytes it has checked are there, per call. So no count that the
// document claims is ever allocated for: a map that claims more entries than its bytes can
// hold simply runs out of bytes.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  std::optional<json::JsonValue> run() {
    // Room for an item per eight bytes, as the JSON reader makes for a text: most of the
    // tree's growing is spared, and no address space is held far beyond the bytes.
    out_.reserve(bytes_.size() / 8 + 1, 0);
    const auto* data = reinterpret_cast<cbor_data>(bytes_.data());
    std::size_t at = 0;
    while (!done_) {
      if (at >= bytes_.size()) return std::nullopt;  // cut short
      const cbor_decoder_result result =
          cbor_stream_decode(data + at, bytes_.size() - at, &kCallbacks, this);
      if (thrown_) {
        try {
          std::rethrow_exception(thrown_);
        } catch (const std::length_error&) {
          return std::nullopt;  // beyond a tree's limits: unreadable like any broken document
        }
      }
      if (result.status != CBOR_DECODER_FINISHED || failed_) return std::nullopt;
      at += result.read;
    }
    if (at != bytes_.size()) return std::nullopt;
    return out_.finish();
  }

 private:
  enum class Open : std::uint8_t { Array, Map, ByteChunks, TextChunks };
  struct Frame {
    Open kind;
    bool indefinite;     // ended by a break rather than by a count
    std::uint64_t left;  // items of a definite array or entries of a definite map still to come
    bool at_key;         // a map whose next item is a key
  };

  bool at_key() const {
    return !open_.empty() && open_.back().kind == Open::Map && open_.back().at_key;
  }
  bool in_chunks() const {
    return !open_.empty() &&
           (open_.back().kind == Open::ByteChunks || open_.back().kind == Open::TextChunks);
  }

  void key(std::string_view text) {
    out_.key(text);
    open_.back().at_key = false;
  }

  // A value has ended: it counts in its container, and closes every definite one it fills.
  void value_done() {
    for (;;) {
      if (open_.empty()) {
        done_ = true;
        return;
      }
      Frame& frame = open_.back();
      if (frame.kind == Open::Map) frame.at_key = true;
      if (frame.indefinite || --frame.left > 0) return;
      close();
    }
  }

  void close() {
    out_.end();
    open_.pop_back();
    --containers_;
  }

  // Whether an item other than a chunk may stand here: in an indefinite string none may.
  bool item_allowed() {
    if (in_chunks()) failed_ = true;
    return !failed_;
  }

  void unsigned_item(std::uint64_t value) {
    if (!item_allowed()) return;
    // A Lua integer is signed; beyond that the Lua reader makes the number a float.
    if (value > kMaxSigned) return float_item(static_cast<double>(value));
    integer_item(value);
  }

  // The item -1 - n.
  void negative_item(std::uint64_t n) {
    if (!item_allowed()) return;
    if (n > kMaxSigned) return float_item(-1.0 - static_cast<double>(n));
    integer_item(-1 - static_cast<std::int64_t>(n));
  }

  template <class Integer>
  void integer_item(Integer value) {
    if (at_key()) {
      key_.clear();
      json::append_integer(key_, value);
      return key(key_);
    }
    out_.number(value);
    value_done();
  }

  void float_item(double value) {
    if (!item_allowed()) return;
    if (at_key()) {
      if (!std::isfinite(value)) {
        failed_ = true;
        return;
      }
      key_.clear();
      json::append_float(key_, value);
      return key(key_);
    }
    if (std::isfinite(value)) {
      out_.number(value);
    } else {
      out_.null();
    }
    value_done();
  }

  void bool_item(bool value) {
    if (!item_allowed()) return;
    if (at_key()) return key(value ? "true" : "false");
    out_.boolean(value);
    value_done();
  }

  void null_item() {
    if (!item_allowed()) return;
    if (at_key()) {
      failed_ = true;
      return;
    }
    out_.null();
    value_done();
  }

  // A whole string: a definite one, or an indefinite one's chunks joined.
  void string_item(std::string_view bytes) {
    if (at_key()) return key(base::utf8_text(bytes, lossy_));
    out_.string(bytes);
    value_done();
  }

  // A definite string, which may be a chunk of an indefinite one of its own kind.
  void definite_string(cbor_data data, std::size_t length, Open chunk_kind) {
    const auto* begin = reinterpret_cast<cbor_data>(bytes_.data());
    if (data < begin || length > static_cast<std::size_t>(begin + bytes_.size() - data)) {
      failed_ = true;  // never trust a length the decoder did not hold to the bytes
      return;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), length);
    if (in_chunks()) {
      if (open_.back().kind != chunk_kind) {
        failed_ = true;
        return;
      }
      chunks_.append(bytes);
      return;
    }
    string_item(bytes);
  }

  void indefinite_string(Open kind) {
    if (!item_allowed()) return;
    chunks_.clear();
    open_.push_back({kind, true, 0, false});
  }

  // A definite container of `count` entries, or an indefinite one.
  void container(Open kind, bool indefinite, std::uint64_t count) {
    if (!item_allowed()) return;
    // A table is no Lua key; and the Lua reader's nesting limit holds here too.
    if (at_key() || containers_ + 1 > lua::kMaxTableDepth) {
      failed_ = true;
      return;
    }
    if (kind == Open::Map) {
      out_.begin_object();
    } else {
      out_.begin_array();
    }
    open_.push_back({kind, indefinite, count, true});
    ++containers_;
    if (!indefinite && count == 0) {
      close();
      value_done();
    }
  }

  void end_indefinite() {
    if (open_.empty() || !open_.back().indefinite) {
      failed_ = true;
      return;
    }
    const Frame frame = open_.back();
    if (frame.kind == Open::ByteChunks || frame.kind == Open::TextChunks) {
      open_.pop_back();
      return string_item(chunks_);
    }
    if (frame.kind == Open::Map && !frame.at_key) {
      failed_ = true;  // a key without its value
      return;
    }
    close();
    value_done();
  }

  void refuse() { failed_ = true; }

  // Runs one event; an exception must not unwind through libcbor's C frames, so it is kept
  // and thrown again once the decoder has returned.
  template <class Event>
  static void guarded(void* context, Event&& event) {
    auto* self = static_cast<Decoder*>(context);
    if (self->failed_ || self->thrown_) return;
    try {
      event(*self);
    } catch (...) {
      self->thrown_ = std::current_exception();
    }
  }

  static const cbor_callbacks kCallbacks;

  std::string_view bytes_;
  std::vector<Frame> open_;   // open containers and an indefinite string, innermost last
  std::size_t containers_ = 0;  // arrays and maps in open_
  json::JsonBuilder out_;
  std::string chunks_;  // an indefinite string's chunks so far
  std::string key_;     // a number's or a boolean's text as a key
  std::string lossy_;   // a key's text when its bytes were not UTF-8
  std::exception_ptr thrown_;
  bool failed_ = false;
  bool done_ = false;
};

// Every item kind; a tag and anything else libcbor reports refuse the document.
const cbor_callbacks Decoder::kCallbacks = [] {
  cbor_callbacks c = cbor_empty_callbacks;
  c.uint8 = [](void* d, std::uint8_t v) { guarded(d, [&](Decoder& s) { s.unsigned_item(v); }); };
  c.uint16 = [](void* d, std::uint16_t v) { guarded(d, [&](Decoder& s) { s.unsigned_item(v); }); };
  c.uint32 = [](void* d, std::uint32_t v) { guarded(d, [&](Decoder& s) { s.unsigned_item(v); }); };
  c.uint64 = [](void* d, std::uint64_t v) { guarded(d, [&](Decoder& s) { s.unsigned_item(v); }); };
  c.negint8 = [](void* d, std::uint8_t v) { guarded(d, [&](Decoder& s) { s.negative_item(v); }); };
  c.negint16 = [](void* d, std::uint16_t v) {
    guarded(d, [&](Decoder& s) { s.negative_item(v); });
  };
  c.negint32 = [](void* d, std::uint32_t v) {
    guarded(d, [&](Decoder& s) { s.negative_item(v); });
  };
  c.negint64 = [](void* d, std::uint64_t v) {
    guarded(d, [&](Decoder& s) { s.negative_item(v); });
  };
  c.byte_string = [](void* d, cbor_data data, std::size_t length) {
    guarded(d, [&](Decoder& s) { s.definite_string(data, length, Open::ByteChunks); });
  };
  c.string = [](void* d, cbor_data data, std::size_t length) {
    guarded(d, [&](Decoder& s) { s.definite_string(data, length, Open::TextChunks); });
  };
  c.byte_string_start = [](void* d) {
    guarded(d, [](Decoder& s) { s.indefinite_string(Open::ByteChunks); });
  };
  c.string_start = [](void* d) {
    guarded(d, [](Decoder& s) { s.indefinite_string(Open::TextChunks); });
  };
  c.array_start = [](void* d, std::size_t n) {
    guarded(d, [&](Decoder& s) { s.container(Open::Array, false, n); });
  };
  c.indef_array_start = [](void* d) {
    guarded(d, [](Decoder& s) { s.container(Open::Array, true, 0); });
  };
  c.map_start = [](void* d, std::size_t n) {
    guarded(d, [&](Decoder& s) { s.container(Open::Map, false, n); });
  };
  c.indef_map_start = [](void* d) {
    guarded(d, [](Decoder& s) { s.container(Open::Map, true, 0); });
  };
  c.tag = [](void* d, std::uint64_t) { guarded(d, [](Decoder& s) { s.refuse(); }); };
  c.float2 = [](void* d, float v) { guarded(d, [&](Decoder& s) { s.float_item(v); }); };
  c.float4 = [](void* d, float v) { guarded(d, [&](Decoder& s) { s.float_item(v); }); };
  c.float8 = [](void* d, double v) { guarded(d, [&](Decoder& s) { s.float_item(v); }); };
  c.undefined = [](void* d) { guarded(d, [](Decoder& s) { s.null_item(); }); };
  c.null = [](void* d) { guarded(d, [](Decoder& s) { s.null_item(); }); };
  c.boolean = [](void* d, bool v) { guarded(d, [&](Decoder& s) { s.bool_item(v); }); };
  c.indef_break = [](void* d) { guarded(d, [](Decoder& s) { s.end_indefinite(); }); };
  return c;
}();

}  // namespace

std::optional<json::JsonValue> read_cbor_map(std::string_view bytes) {
  // Most strings that are no CBOR map tell so by their first byte.
  if (bytes.empty() || static_cast<unsigned char>(bytes.front()) >> 5 != kMajorMap) {
    return std::nullopt;
  }
  return Decoder(bytes).run();
}

}  // namespace game
