// Draws the program's icon and writes it in every form the program and its packages use:
//   make_icons DIR          the bundle icons: DIR/32x32.png, 128x128.png, 128x128@2x.png,
//                           icon.icns, icon.ico
//   make_icons --rgba FILE  the 32 x 32 window icon as raw 8-bit RGBA pixels (4,096 bytes)
//   make_icons --check DIR  exits 1 unless the bundle icons in DIR are what this program writes
// The drawing uses only exact IEEE arithmetic and the files carry no time stamps, so every run
// writes the same bytes; scripts/make-icons regenerates the committed icons.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Channels are kept as doubles on the 0–255 scale, so mixing and averaging stay fractional until
// channel() rounds once per pixel.
struct Color {
  double r, g, b;
};

constexpr Color kTeal{0x35, 0x81, 0x8c};
constexpr Color kCreamTop{0xff, 0xf8, 0xea};
constexpr Color kCreamBottom{0xee, 0xd9, 0xad};
constexpr Color kGoldenBrown{0xa8, 0x74, 0x2f};

// Coordinates are fractions of the icon's edge, so one glyph serves every pixel size.
struct Point {
  double x, y;
};

// A convex quadrilateral, corners in clockwise order on screen (y grows downward).
using Quad = std::array<Point, 4>;

// The serif capital V in a unit square: a thick left stroke, a thin right stroke and two top
// serifs, as a book face draws it.
constexpr std::array<Quad, 4> kGlyph{{
    {{{0.225, 0.215}, {0.405, 0.215}, {0.548, 0.815}, {0.486, 0.815}}},  // thick stroke
    {{{0.705, 0.215}, {0.768, 0.215}, {0.534, 0.815}, {0.506, 0.815}}},  // thin stroke
    {{{0.140, 0.195}, {0.480, 0.195}, {0.480, 0.240}, {0.140, 0.240}}},  // left serif
    {{{0.625, 0.195}, {0.850, 0.195}, {0.850, 0.240}, {0.625, 0.240}}},  // right serif
}};
// The golden-brown shading falls down and to the right of the letter.
constexpr Point kShadowOffset{0.030, 0.036};

// Tests the point against every edge's cross product. With clockwise corners on a y-down screen,
// an inside point is on the non-negative side of each edge, so any negative product rejects it. A
// point exactly on an edge gives zero and counts as inside. This holds only for convex quads.
bool inside(const Quad& quad, Point p) {
  for (std::size_t i = 0; i < quad.size(); ++i) {
    const Point a = quad[i];
    const Point b = quad[(i + 1) % quad.size()];
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
  }
  return true;
}

// The strokes and serifs overlap, so the glyph is their union: any quad holding the point is
// enough.
bool in_glyph(Point p) {
  for (const Quad& quad : kGlyph) {
    if (inside(quad, p)) return true;
  }
  return false;
}

Color mix(Color a, Color b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Rounds half up and clamps to 0..255. For example, 127.5 becomes 128.0 and truncates to 128,
// while -3 and 300 become 0 and 255. Truncation works as rounding only because negatives are
// caught first.
std::uint8_t channel(double v) {
  const double rounded = v + 0.5;
  if (rounded <= 0) return 0;
  if (rounded >= 255) return 255;
  return static_cast<std::uint8_t>(rounded);
}

// An opaque square of size x size pixels; each pixel averages a grid of samples.
Bytes draw(int size) {
  // Pixels up to 64 wide average 8 x 8 = 64 samples each; larger ones average 4 x 4 = 16, so a
  // 256-pixel image takes a quarter of the samples.
  const int grid = size <= 64 ? 8 : 4;
  Bytes rgba;
  rgba.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Color sum{0, 0, 0};
      for (int sy = 0; sy < grid; ++sy) {
        for (int sx = 0; sx < grid; ++sx) {
          // Samples sit at cell centres. For size 32 and grid 8, pixel 0's first sample lands at
          // (0 + 0.5/8)/32 ≈ 0.00195 of the edge.
          const Point p{(px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size};
          Color c = kTeal;
          // The letter is tested first, so the shading shows only outside it. The shadow test
          // moves the point back by the offset, which equals moving the glyph down and right.
          if (in_glyph(p)) {
            // The fraction runs from the serif top (0.195) to the stroke bottom (0.815), 0.62
            // apart, so the cream fades across the letter's full height.
            c = mix(kCreamTop, kCreamBottom, (p.y - 0.195) / 0.62);
          } else if (in_glyph({p.x - kShadowOffset.x, p.y - kShadowOffset.y})) {
            c = kGoldenBrown;
          }
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      }
      const double n = grid * grid;
      rgba.insert(rgba.end(), {channel(sum.r / n), channel(sum.g / n), channel(sum.b / n), 255});
    }
  }
  return rgba;
}

// ---- PNG: zlib with a fixed-Huffman deflate stream of our own, so no library version can
// change the bytes.

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  // The table is built once, on the first call. Each entry is its byte run through eight shifts of
  // the reflected polynomial used by PNG's CRC-32.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Passing an earlier result as crc continues the checksum over more data, since the entry
  // inversion undoes the exit one.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Fills each byte from its lowest bit upward, the order a deflate stream needs.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  // For example, code(0b110, 3) puts 1, 1, 0, where bits(0b110, 3) would put 0, 1, 1.
  void code(std::uint32_t value, int count) {  // Huffman codes go most significant bit first
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
  }
  // A partly filled last byte is flushed with its unused high bits zero. The buffer is moved out,
  // so finish is meant to be called once.
  Bytes finish() {
    if (used_ > 0) out_.push_back(current_);
    return std::move(out_);
  }

 private:
  void put(std::uint32_t bit) {
    current_ = static_cast<std::uint8_t>(current_ | (bit << used_));
    if (++used_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  Bytes out_;
  std::uint8_t current_ = 0;
  int used_ = 0;
};

// Deflate's fixed Huffman codes. Symbols 0–143 are 8 bits from 0x30, 144–255 are 9 bits from
// 0x190, 256–279 are 7 bits from 0, and the rest are 8 bits from 0xc0. For example, byte 65 goes
// out as 0x71; end of block is seven zero bits.
void literal(BitWriter& w, std::uint32_t symbol) {
  if (symbol < 144)
    w.code(0x30 + symbol, 8);
  else if (symbol < 256)
    w.code(0x190 + symbol - 144, 9);
  else if (symbol < 280)
    w.code(symbol - 256, 7);
  else
    w.code(0xc0 + symbol - 280, 8);
}

void match(BitWriter& w, std::uint32_t length, std::uint32_t distance) {
  static constexpr std::array<std::uint32_t, 29> kLengthBase{
      3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr std::array<int, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr std::array<std::uint32_t, 30> kDistanceBase{
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  // Walks down to the last base not above the length. For example, length 20 stops at base 19
  // (index 12), giving symbol 269 and extra value 1 in two bits.
  std::size_t l = kLengthBase.size() - 1;
  while (kLengthBase[l] > length) --l;
  literal(w, 257 + static_cast<std::uint32_t>(l));
  w.bits(length - kLengthBase[l], kLengthExtra[l]);
  // Distance codes are five fixed bits, and code d has d/2 - 1 extra bits from d = 2 on. For
  // example, distance 100 stops at base 97 (code 13), giving extra value 3 in five bits.
  std::size_t d = kDistanceBase.size() - 1;
  while (kDistanceBase[d] > distance) --d;
  w.code(static_cast<std::uint32_t>(d), 5);
  w.bits(distance - kDistanceBase[d], d < 2 ? 0 : static_cast<int>(d / 2 - 1));
}

// Emits one final fixed-Huffman block. At each position it tries the single earlier position
// remembered for that hash, otherwise it emits a literal, and it ends with the input's Adler-32.
Bytes zlib_compress(const Bytes& data) {
  constexpr std::size_t kWindow = 32768;
  constexpr std::size_t kMaxMatch = 258;
  BitWriter w;
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // fixed Huffman codes
  // head maps a 16-bit hash of three bytes to the latest position that produced it; SIZE_MAX marks
  // a slot never filled.
  std::vector<std::size_t> head(1u << 16, SIZE_MAX);
  auto hash = [&](std::size_t i) {
    return ((data[i] * 2654435761u) ^ (data[i + 1] * 40503u) ^ (data[i + 2] * 977u)) & 0xffffu;
  };
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t best = 0;
    std::size_t distance = 0;
    // A position needs three bytes to hash, so the last two bytes always go out as literals.
    if (i + 3 <= data.size()) {
      const std::size_t h = hash(i);
      const std::size_t candidate = head[h];
      head[h] = i;
      // A hash collision is caught by the compare loop, which stops at the first differing byte
      // and leaves best under 3. The window check keeps the distance within 32768, and kMaxMatch
      // caps the length at 258; both are the limits match() can code.
      if (candidate != SIZE_MAX && i - candidate <= kWindow) {
        while (best < kMaxMatch && i + best < data.size() &&
               data[candidate + best] == data[i + best]) {
          ++best;
        }
        distance = i - candidate;
      }
    }
    if (best >= 3) {
      match(w, static_cast<std::uint32_t>(best), static_cast<std::uint32_t>(distance));
      // Positions inside a match are hashed too, so later data can refer back into it. The bound
      // keeps every hash read inside the data.
      for (std::size_t k = 1; k < best && i + k + 3 <= data.size(); ++k) head[hash(i + k)] = i + k;
      i += best;
    } else {
      literal(w, data[i]);
      ++i;
    }
  }
  literal(w, 256);  // end of block

  // Adler-32 of the unfiltered stream: a sums the bytes from 1, b sums the successive a values,
  // both modulo 65521, and b goes in the high half.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  Bytes out{0x78, 0x01};
  const Bytes deflated = w.finish();
  out.insert(out.end(), deflated.begin(), deflated.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The CRC covers the type and data but not the length, which is why start is taken after the
// length is written.
void chunk(Bytes& png, std::string_view type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  put32(png, crc32(png.data() + start, png.size() - start));
}

// Each row takes the filter (none, left or up) whose output bytes add up smallest.
Bytes filter_rows(const Bytes& rgba, int size) {
  // Each pixel is four bytes, so the left filter predicts from x - 4, the same channel one pixel
  // back; the first pixel of a row predicts 0.
  const std::size_t stride = static_cast<std::size_t>(size) * 4;
  Bytes out;
  for (std::size_t y = 0; y < static_cast<std::size_t>(size); ++y) {
    const std::uint8_t* row = rgba.data() + y * stride;
    const std::uint8_t* above = y > 0 ? row - stride : nullptr;
    // Each candidate starts with its filter-type byte (0 none, 1 left, 2 up), which PNG requires
    // before each row.
    std::array<Bytes, 3> candidates;
    std::array<std::uint64_t, 3> cost{};
    for (std::size_t f = 0; f < 3; ++f) {
      candidates[f].push_back(static_cast<std::uint8_t>(f == 0 ? 0 : f == 1 ? 1 : 2));
      for (std::size_t x = 0; x < stride; ++x) {
        std::uint8_t predicted = 0;
        if (f == 1 && x >= 4) predicted = row[x - 4];
        if (f == 2 && above != nullptr) predicted = above[x];
        const auto v = static_cast<std::uint8_t>(row[x] - predicted);
        candidates[f].push_back(v);
        // Residues are scored by their distance from zero as signed bytes, so 255 (that is, -1)
        // costs 1. For example, 200 after 199 costs 1.
        cost[f] += v < 128 ? v : 256u - v;
      }
    }
    // Only a strictly smaller cost replaces the pick, so ties go to the lower filter number. On
    // the first row, "up" equals "none" and so loses to it.
    std::size_t pick = 0;
    for (std::size_t f = 1; f < 3; ++f) {
      if (cost[f] < cost[pick]) pick = f;
    }
    out.insert(out.end(), candidates[pick].begin(), candidates[pick].end());
  }
  return out;
}

Bytes png(int size) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", zlib_compress(filter_rows(draw(size), size)));
  chunk(out, "IEND", {});
  return out;
}

// ---- The icon files of the other two desktops, both holding PNG images.

Bytes ico() {
  // All images are encoded first, because each directory entry needs its image's size and offset.
  const std::array<int, 4> sizes{16, 32, 48, 256};
  std::vector<Bytes> images;
  for (int size : sizes) images.push_back(png(size));
  auto le16 = [](Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto le32 = [&](Bytes& out, std::uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
  };
  Bytes out;
  le16(out, 0);
  le16(out, 1);  // an icon
  le16(out, static_cast<std::uint32_t>(sizes.size()));
  // Image data begins after the 6-byte header and one 16-byte entry per image: 6 + 16 × 4 = 70.
  auto offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // A one-byte edge field cannot hold 256, so 0 stands for it.
    const auto edge = static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]);
    out.insert(out.end(), {edge, edge, 0, 0});
    le16(out, 1);   // colour planes
    le16(out, 32);  // bits per pixel
    le32(out, static_cast<std::uint32_t>(images[i].size()));
    le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Each entry is a four-letter type, a big-endian length that counts its own 8-byte header, then a
// PNG. The file wraps them the same way under "icns".
Bytes icns() {
  const std::array<std::pair<std::string_view, int>, 6> entries{
      {{"icp4", 16}, {"icp5", 32}, {"ic11", 64}, {"ic07", 128}, {"ic08", 256}, {"ic13", 256}}};
  Bytes body;
  for (const auto& [type, size] : entries) {
    const Bytes image = png(size);
    body.insert(body.end(), type.begin(), type.end());
    put32(body, static_cast<std::uint32_t>(image.size() + 8));
    body.insert(body.end(), image.begin(), image.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// make is a plain function pointer, so entries are captureless lambdas or free functions. The
// write and --check modes walk this same list.
struct BundleIcon {
  std::string_view name;
  Bytes (*make)();
};

const std::array<BundleIcon, 5> kBundle{{
    {"32x32.png", [] { return png(32); }},
    {"128x128.png", [] { return png(128); }},
    {"128x128@2x.png", [] { return png(256); }},
    {"icon.icns", icns},
    {"icon.ico", ico},
}};

// The stream is checked after close, so a failure while flushing is reported too.
bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// A missing file yields an empty buffer, which differs from every icon, so --check reports it as
// different.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Writes draw's raw pixels unencoded; the 32 x 32 size gives 4,096 bytes.
  if (args.size() == 2 && args[0] == "--rgba") return write_file(args[1], draw(32)) ? 0 : 1;
  if (args.size() == 2 && args[0] == "--check") {
    int status = 0;
    for (const BundleIcon& icon : kBundle) {
      const std::string path = args[1] + "/" + std::string(icon.name);
      // Each icon is drawn again and compared whole. Every mismatch is reported before the exit
      // status is set.
      if (read_file(path) != icon.make()) {
        std::fprintf(stderr, "make_icons: %s differs from the drawing; run scripts/make-icons\n",
                     path.c_str());
        status = 1;
      }
    }
    return status;
  }
  // A single argument not starting with "--" names the directory. Writing stops at the first
  // failure, and files written before it remain.
  if (args.size() == 1 && args[0].rfind("--", 0) != 0) {
    for (const BundleIcon& icon : kBundle) {
      if (!write_file(args[0] + "/" + std::string(icon.name), icon.make())) return 1;
    }
    return 0;
  }
  // Any other argument shape is a usage error and exits 2.
  std::fprintf(stderr, "usage: make_icons DIR | --rgba FILE | --check DIR\n");
  return 2;
}
