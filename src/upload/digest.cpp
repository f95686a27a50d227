#include "upload/digest.hpp"

// The direct SHA-256 functions are marked deprecated in OpenSSL 3 in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <libdeflate.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/pod_vector.hpp"
#include "base/text.hpp"

namespace upload {
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

Sha256Digest sha256(std::initializer_list<std::string_view> pieces) {
  // OpenSSL's direct functions, not EVP: EVP would add a provider set-up per process and an
  // allocation and method dispatch per digest, a fifth of the cost of hashing a typical cache
  // row, and a cache holds tens of thousands of them.
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
  SHA256_CTX ctx;
  Sha256Digest digest{};
  SHA256_Init(&ctx);
  for (std::string_view piece : pieces) SHA256_Update(&ctx, piece.data(), piece.size());
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return base::to_hex(sha256({bytes})); }

std::string gzip_bytes(std::string_view bytes) {
  // libdeflate at level 6 writes exactly the header the site expects (XFL 0, OS 255). Only
  // memory can keep it from making a compressor. Each call makes its own: that costs a few
  // microseconds beside the compression itself, a pass compresses a handful of bodies, and no
  // thread keeps a third of a megabyte for the rest of its life.
  const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(6));
  if (!compressor) throw std::bad_alloc();
  // libdeflate wants room for the worst case up front: a buffer that is never zeroed holds it,
  // and only the bytes written are copied out.
  base::PodVector<char> room;
  room.resize(libdeflate_gzip_compress_bound(compressor.get(), bytes.size()));
  const std::size_t n = libdeflate_gzip_compress(compressor.get(), bytes.data(), bytes.size(),
                                                 room.data(), room.size());
  // The bound's room always suffices, so this cannot happen; were it to, an empty member must
  // still never be taken for the compressed bytes.
  if (n == 0) throw std::bad_alloc();
  return std::string(room.data(), n);
}

base::Result<std::string> gunzip_bytes(std::string_view gzip, std::size_t max_output) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return base::fail("out of memory");
  // The trailer's length field (size mod 2^32) is a good first guess for the buffer.
  std::size_t guess = 1024;
  if (gzip.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(gzip.data() + gzip.size() - 4);
    const std::size_t stated =
        static_cast<std::size_t>(t[0]) | (static_cast<std::size_t>(t[1]) << 8) |
        (static_cast<std::size_t>(t[2]) << 16) | (static_cast<std::size_t>(t[3]) << 24);
    // Deflate expands at most 1032-fold, so a larger stated length is a damaged trailer and
    // must not cost a buffer of max_output bytes before the data is even looked at.
    guess = std::max(guess, std::min(stated, gzip.size() * 1032));
  }
  std::string out;
  for (std::size_t size = std::min(guess, max_output);; size = std::min(size * 2, max_output)) {
    out.resize(size);
    std::size_t in_used = 0, out_used = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(
        d.get(), gzip.data(), gzip.size(), out.data(), out.size(), &in_used, &out_used);
    if (r == LIBDEFLATE_SUCCESS) {
      if (in_used != gzip.size()) return base::fail("trailing data after the gzip member");
      out.resize(out_used);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return base::fail("not a valid gzip member");
    if (size >= max_output) return base::fail("gzip content too large");
  }
}

std::uint64_t gzip_bound(std::uint64_t size) {
  // Without a compressor libdeflate gives the bound over every compressor it can make.
  return libdeflate_gzip_compress_bound(nullptr, static_cast<std::size_t>(size));
}

}  // namespace upload
