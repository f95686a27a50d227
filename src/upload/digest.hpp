// SHA-256 digests and gzip members: the upload bodies, the Auctionator digest and the item
// caches all go through here. Pure functions and a small incremental hasher; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct evp_md_ctx_st;

namespace upload {

// Incremental SHA-256 for inputs that arrive in pieces (cache rows), without copying them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits. The hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// One gzip member at level 6 with the header 1F 8B 08 00 00 00 00 00 00 FF. Empty on failure.
std::string gzip_bytes(std::string_view bytes);

// Inflates one gzip member. Output beyond max_output bytes is refused rather than allocated.
base::Result<std::string> gunzip_bytes(std::string_view gzip, std::size_t max_output);

}  // namespace upload
