// Builds DBCache.bin files byte by byte for the item-cache tests. Header-only; tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// One entry; the defaults make a row (status 1) of key (1, 1), version 1 and no data.
struct DbEntry {
  std::uint32_t table = 1;
  std::uint32_t record_id = 1;
  std::int32_t version = 1;
  std::uint8_t status = 1;
  std::string data;
  std::optional<std::int32_t> size;  // the data size field; data.size() when unset
  std::string magic = "XFTH";

  DbEntry& key(std::uint32_t t, std::uint32_t r) {
    table = t;
    record_id = r;
    return *this;
  }
  DbEntry& ver(std::int32_t v) {
    version = v;
    return *this;
  }
  DbEntry& st(std::uint8_t s) {
    status = s;
    return *this;
  }
  DbEntry& with(std::string d) {
    data = std::move(d);
    return *this;
  }
  DbEntry& size_field(std::int32_t s) {
    size = s;
    return *this;
  }
  DbEntry& magic_bytes(std::string m) {
    magic = std::move(m);
    return *this;
  }
};

class DbCacheBuilder {
 public:
  explicit DbCacheBuilder(std::uint32_t build = 100000, std::uint32_t format = 9,
                          std::string_view magic = "XFTH") {
    bytes_.append(magic);
    put_u32(bytes_, format);
    put_u32(bytes_, build);
    bytes_.append(32, '\x5a');  // unread header bytes: any content passes
  }

  DbCacheBuilder& entry(const DbEntry& e) {
    bytes_.append(e.magic);
    put_u32(bytes_, 0xdeadbeef);
    put_u32(bytes_, static_cast<std::uint32_t>(e.version));
    put_u32(bytes_, 0xdeadbeef);
    put_u32(bytes_, e.table);
    put_u32(bytes_, e.record_id);
    put_u32(bytes_,
            static_cast<std::uint32_t>(e.size.value_or(static_cast<std::int32_t>(e.data.size()))));
    bytes_.push_back(static_cast<char>(e.status));
    bytes_.append("\x7f\x7f\x7f");
    bytes_.append(e.data);
    return *this;
  }

  DbCacheBuilder& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace testing_support
