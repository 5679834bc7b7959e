#include "publisher/atlas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "publisher/png.h"
#include "store/atomic_write.h"

namespace vorix::publish {
namespace {

constexpr int tileSize = 256;
constexpr std::size_t headerBytes = 127;
// A reader asks for the first 16 KiB and expects the header and the root directory in them.
constexpr std::size_t firstRead = 16384;

// Value noise over the unit square of the whole world, so that a place looks the same at every
// zoom; finer octaves only add detail.
struct terrain {
  std::uint64_t seed;

  double lattice(std::int64_t ix, std::int64_t iy, int octave) const {
    std::uint64_t z = seed ^ (static_cast<std::uint64_t>(ix) * 0x9E3779B97F4A7C15ull) ^
                      (static_cast<std::uint64_t>(iy) * 0xC2B2AE3D27D4EB4Full) ^ (static_cast<std::uint64_t>(octave) << 56);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
  }

  double smooth(double u, double v, int octave) const {
    double fx = std::floor(u), fy = std::floor(v);
    auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    double tx = u - fx, ty = v - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    double a = lattice(ix, iy, octave), b = lattice(ix + 1, iy, octave);
    double c = lattice(ix, iy + 1, octave), d = lattice(ix + 1, iy + 1, octave);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
  }

  // Height in about [-1, 1]: sea below 0. Two continents and an island chain, shaped by a
  // falloff towards the poles and the date line.
  double height(double u, double v, int octaves) const {
    double sum = 0, amp = 0.5, freq = 4;
    for (int o = 0; o < octaves; ++o, amp *= 0.5, freq *= 2) sum += amp * (smooth(u * freq, v * freq, o) - 0.5);
    double du = u - 0.5, dv = v - 0.5;
    double falloff = 0.9 - 3.2 * (du * du + dv * dv * 1.6);
    return sum * 2.2 + falloff * 0.55;
  }
};

struct colour {
  double r, g, b;
};

colour mix(colour a, colour b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Atlas colours by height: deep and shallow sea, shore, lowland, forest, upland, rock, snow.
colour tint(double h) {
  static constexpr std::array<std::pair<double, colour>, 8> stops = {{
      {-1.0, {28, 62, 112}},
      {-0.02, {92, 150, 196}},
      {0.0, {224, 214, 170}},
      {0.04, {128, 176, 102}},
      {0.22, {70, 128, 72}},
      {0.42, {150, 140, 96}},
      {0.6, {128, 116, 108}},
      {0.75, {246, 246, 250}},
  }};
  if (h <= stops.front().first) return stops.front().second;
  for (std::size_t i = 1; i < stops.size(); ++i)
    if (h < stops[i].first)
      return mix(stops[i - 1].second, stops[i].second, (h - stops[i - 1].first) / (stops[i].first - stops[i - 1].first));
  return stops.back().second;
}

// One tile: heights over a 258-pixel square (a pixel of margin for the shading), coloured,
// lit from the north-west. No graticule: from zoom 3 on, lines at eighths of the world fall on
// tile edges, where a light line of one pixel reads as a seam between tiles.
std::string drawTile(const terrain& t, int z, std::uint32_t x, std::uint32_t y) {
  const double scale = 1.0 / (static_cast<double>(1u << z) * tileSize);
  const int octaves = 4 + z;  // the finest octave spans about four pixels
  constexpr int side = tileSize + 2;
  std::vector<double> h(side * side);
  for (int py = 0; py < side; ++py)
    for (int px = 0; px < side; ++px)
      h[py * side + px] = t.height((x * tileSize + px - 1 + 0.5) * scale, (y * tileSize + py - 1 + 0.5) * scale, octaves);

  const double relief = 40.0 / (1 << z);  // the same slope looks the same at every zoom
  std::string rgb;
  rgb.reserve(tileSize * tileSize * 3);
  for (int py = 0; py < tileSize; ++py) {
    for (int px = 0; px < tileSize; ++px) {
      double here = h[(py + 1) * side + px + 1];
      // Land is tinted in height bands, as atlases do; the sea shades smoothly.
      colour c = tint(here > 0 ? std::floor(here / 0.06) * 0.06 + 0.001 : here);
      if (here > 0) {
        double gx = h[(py + 1) * side + px + 2] - h[(py + 1) * side + px];
        double gy = h[(py + 2) * side + px + 1] - h[py * side + px + 1];
        double light = std::clamp(1.0 - (gx + gy) * relief * 60, 0.6, 1.3);
        light = std::round(light * 12) / 12;  // a few steps of shade keep the tiles small
        c = {c.r * light, c.g * light, c.b * light};
      }
      // Through unsigned char: a double above 127 does not convert to a signed char.
      for (double channel : {c.r, c.g, c.b})
        rgb += static_cast<char>(static_cast<unsigned char>(std::clamp(channel, 0.0, 255.0)));
    }
  }
  return rgb;
}

void le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 255);
}

void varint(std::string& s, std::uint64_t v) {
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
}

struct tileEntry {
  std::uint64_t id;
  std::uint64_t offset;
  std::uint64_t length;
};

// Directory of entries sorted by id, each a run of one tile, contiguous in the tile data.
std::string directory(const std::vector<tileEntry>& entries) {
  std::string d;
  varint(d, entries.size());
  std::uint64_t last = 0;
  for (const auto& e : entries) {
    varint(d, e.id - last);
    last = e.id;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) varint(d, 1);
  for (const auto& e : entries) varint(d, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    varint(d, follows ? 0 : entries[i].offset + 1);
  }
  return d;
}

std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

}  // namespace

std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y) {
  std::uint64_t acc = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
  for (std::uint64_t a = z > 0 ? std::uint64_t{1} << (z - 1) : 0; a > 0; a >>= 1) {
    std::uint64_t rx = (x & a) ? 1 : 0, ry = (y & a) ? 1 : 0;
    acc += a * a * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = static_cast<std::uint32_t>(a - 1 - (x & (a - 1)));
        y = static_cast<std::uint32_t>(a - 1 - (y & (a - 1)));
      }
      std::swap(x, y);
    }
  }
  return acc;
}

result<void> writeAtlas(const std::filesystem::path& out, int maxZoom, std::uint64_t seed) {
  if (maxZoom < 1 || maxZoom > 6) return fail("An atlas has a highest zoom of 1 to 6");
  terrain t{seed};
  struct tile {
    std::uint64_t id;
    std::string png;
  };
  std::vector<tile> tiles;
  for (int z = 0; z <= maxZoom; ++z)
    for (std::uint32_t y = 0; y < (1u << z); ++y)
      for (std::uint32_t x = 0; x < (1u << z); ++x) {
        auto png = encodePng(tileSize, tileSize, drawTile(t, z, x, y));
        if (!png) return fail(wrap(std::move(png.error()), "Cannot draw the atlas: "));
        tiles.push_back({tileId(z, x, y), std::move(*png)});
      }
  std::sort(tiles.begin(), tiles.end(), [](const tile& a, const tile& b) { return a.id < b.id; });

  std::vector<tileEntry> entries;
  std::uint64_t dataBytes = 0;
  for (const auto& tl : tiles) {
    entries.push_back({tl.id, dataBytes, tl.png.size()});
    dataBytes += tl.png.size();
  }
  std::string root = directory(entries);
  if (headerBytes + root.size() > firstRead) return fail("The atlas's root directory does not fit its first read");
  const std::string metadata =
      R"({"name":"Atlas of the Sollaran Reaches","description":"An invented atlas drawn for the demo library.",)"
      R"("attribution":"Demo atlas","type":"baselayer","format":"png","version":"1"})";

  const std::uint64_t rootOffset = headerBytes, metaOffset = rootOffset + root.size();
  const std::uint64_t leafOffset = metaOffset + metadata.size(), dataOffset = leafOffset;
  std::string h = "PMTiles";
  h += static_cast<char>(3);
  le(h, rootOffset, 8);
  le(h, root.size(), 8);
  le(h, metaOffset, 8);
  le(h, metadata.size(), 8);
  le(h, leafOffset, 8);
  le(h, 0, 8);
  le(h, dataOffset, 8);
  le(h, dataBytes, 8);
  le(h, tiles.size(), 8);     // addressed tiles
  le(h, tiles.size(), 8);     // tile entries
  le(h, tiles.size(), 8);     // tile contents
  h += static_cast<char>(1);  // clustered
  h += static_cast<char>(1);  // internal compression: none
  h += static_cast<char>(1);  // tile compression: none
  h += static_cast<char>(2);  // tile type: PNG
  h += static_cast<char>(0);
  h += static_cast<char>(maxZoom);
  le(h, static_cast<std::uint32_t>(e7(-180)), 4);
  le(h, static_cast<std::uint32_t>(e7(-85.0511287)), 4);
  le(h, static_cast<std::uint32_t>(e7(180)), 4);
  le(h, static_cast<std::uint32_t>(e7(85.0511287)), 4);
  h += static_cast<char>(2);  // centre zoom
  le(h, 0, 4);
  le(h, 0, 4);

  std::size_t part = 0, at = 0;
  const std::string* parts[] = {&h, &root, &metadata};
  std::size_t tileIndex = 0;
  // Streamed out piece by piece: header, root, metadata, then every tile.
  return writeAtomic(out, [&](char* buf, std::size_t size) -> result<std::size_t> {
    while (true) {
      const std::string* cur = part < 3 ? parts[part] : tileIndex < tiles.size() ? &tiles[tileIndex].png : nullptr;
      if (!cur) return std::size_t{0};
      if (at < cur->size()) {
        std::size_t n = std::min(size, cur->size() - at);
        std::copy_n(cur->data() + at, n, buf);
        at += n;
        return n;
      }
      at = 0;
      if (part < 3) ++part;
      else ++tileIndex;
    }
  });
}

}  // namespace vorix::publish
