// Writes a synthetic DBCache.bin of an exact size for the dbcache_rows benchmark:
//   build/bench/make_dbcache FILE [BYTES [ENTRIES]]   (defaults 16000000 and 50000)
// Entries carry pseudo-random data of varying length; a few are not rows (status 0 or 3) and
// a few repeat an earlier key, as a real cache does. The last entry takes the remainder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint64_t next(std::uint64_t& s) {  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 2685821657736338717ull;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [BYTES [ENTRIES]]\n", argv[0]);
    return 2;
  }
  const std::size_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16000000;
  const std::size_t entries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50000;
  const std::size_t budget = total - 44 - 32 * entries;
  if (total < 44 + 32 * entries) {
    std::fprintf(stderr, "%zu bytes cannot hold %zu entries\n", total, entries);
    return 2;
  }
  std::string out;
  out.reserve(total);
  out.append("XFTH");
  put_u32(out, 9);
  put_u32(out, 112233);
  out.append(32, '\0');
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  const std::size_t mean = budget / entries;
  std::size_t used = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    std::size_t size = mean / 2 + static_cast<std::size_t>(next(seed) % (mean + 1));
    if (i + 1 == entries || used + size > budget) size = budget - used;
    used += size;
    const std::uint64_t r = next(seed);
    const bool repeat = r % 50 == 0 && i > 0;
    out.append("XFTH");
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(r >> 40) % 5);  // version
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(repeat ? 1 : 1 + i % 17));  // table
    put_u32(out, static_cast<std::uint32_t>(repeat ? i / 2 : i));       // record id
    put_u32(out, static_cast<std::uint32_t>(size));
    out.push_back(static_cast<char>(r % 23 == 0 ? 0 : (r % 29 == 0 ? 3 : 1 + r % 2)));
    out.append(3, '\0');
    for (std::size_t k = 0; k < size; ++k) out.push_back(static_cast<char>(next(seed) >> 56));
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes, %zu entries\n", argv[1], out.size(), entries);
  return 0;
}
