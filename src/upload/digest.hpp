// SHA-256 digests and gzip members: the upload bodies, the Auctionator digest, the item caches
// and their rows all go through here. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace upload {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of the pieces one after the other, read in place (a cache row's status byte and
// its data, without joining them).
Sha256Digest sha256(std::initializer_list<std::string_view> pieces);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// One gzip member at level 6 with the header 1F 8B 08 00 00 00 00 00 00 FF. Running out of
// memory, also for the compressor that each call makes, throws std::bad_alloc: no caller can
// take an empty member for one, and the next call tries again.
std::string gzip_bytes(std::string_view bytes);

// Inflates one gzip member. Output beyond max_output bytes is refused rather than allocated.
base::Result<std::string> gunzip_bytes(std::string_view gzip, std::size_t max_output);

// The most bytes gzip_bytes can give for an input of `size` bytes, however well or badly that
// input compresses.
std::uint64_t gzip_bound(std::uint64_t size);

}  // namespace upload
