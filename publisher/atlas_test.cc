/*
 * Checks the tile numbering against known ids and then decodes a written atlas byte by byte. The
 * small decoders here are written apart from the writer's encoders, so a mistake in one does not
 * hide in the other. The archive test follows the header's offsets to the directory, and the
 * directory's entries to each PNG.
 */
#include "publisher/atlas.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorix::publish {
namespace {

TEST(TileId, FollowsTheHilbertCurveZoomByZoom) {
  struct {
    int z;
    std::uint32_t x, y;
    std::uint64_t id;
  } cases[] = {
      {0, 0, 0, 0}, {1, 0, 0, 1},  {1, 0, 1, 2},  {1, 1, 1, 3},  {1, 1, 0, 4},
      {2, 0, 0, 5}, {2, 2, 0, 19}, {3, 0, 0, 21}, {3, 7, 0, 84},
  };
  // Zoom 2 starts at id 5, after the 1 + 4 tiles below it, and 2/2/0 is 14 steps along its curve,
  // hence 19.
  for (const auto& c : cases) EXPECT_EQ(tileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
  // Every tile of a zoom gets its own id inside that zoom's range.
  std::set<std::uint64_t> ids;
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t y = 0; y < 16; ++y) ids.insert(tileId(4, x, y));
  // 256 different ids between 85 and 340 fill the zoom's range without a gap: 85 = (4^4 - 1) / 3
  // tiles come before it, and 85 + 255 = 340.
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_EQ(*ids.begin(), 85u);
  EXPECT_EQ(*ids.rbegin(), 340u);
}

// Little-endian: starts at the highest byte and shifts down to the one at the given offset.
std::uint64_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Moves at past the number read, so calls can follow one another through the directory. The
// bounds-checked s.at throws if the number runs off the end. Bytes AC 02 give 0x2C + (2 << 7) =
// 300.
std::uint64_t varint(const std::string& s, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(s.at(at++));
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return v;
  }
}

// Reads the archive back the way a map reader does: header, root directory, tiles.
TEST(WriteAtlas, WritesAReadableArchiveOfPngTiles) {
  testing::tempDir dir;
  auto out = dir.path() / "atlas.pmtiles";
  ASSERT_TRUE(writeAtlas(out, 2, 7));
  std::string a = testing::readFileText(out);
  ASSERT_GT(a.size(), 127u);
  EXPECT_EQ(a.substr(0, 8), std::string("PMTiles\x03", 8));
  const std::uint64_t rootOffset = le(a, 8, 8), rootLength = le(a, 16, 8);
  const std::uint64_t metaOffset = le(a, 24, 8), metaLength = le(a, 32, 8);
  const std::uint64_t dataOffset = le(a, 56, 8), dataLength = le(a, 64, 8);
  EXPECT_EQ(rootOffset, 127u);
  EXPECT_LE(rootOffset + rootLength, 16384u);
  EXPECT_EQ(le(a, 72, 8), 21u);  // addressed tiles of zooms 0 to 2
  EXPECT_EQ(dataOffset + dataLength, a.size());
  EXPECT_EQ(a[96], 1);   // clustered
  EXPECT_EQ(a[99], 2);   // PNG
  EXPECT_EQ(a[100], 0);  // zooms 0..2
  EXPECT_EQ(a[101], 2);
  EXPECT_NE(a.substr(metaOffset, metaLength).find("\"format\":\"png\""), std::string::npos);

  std::size_t at = rootOffset;
  std::uint64_t n = varint(a, at);
  ASSERT_EQ(n, 21u);
  std::vector<std::uint64_t> ids(n), runs(n), lengths(n), offsets(n);
  std::uint64_t id = 0;
  // Ids are stored as differences from the previous id, so a running sum restores them.
  for (auto& v : ids) v = id += varint(a, at);
  for (auto& v : runs) v = varint(a, at);
  for (auto& v : lengths) v = varint(a, at);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t o = varint(a, at);
    // Zero means the tile starts where the previous one ends; other values are the offset plus
    // one. The first entry has no predecessor and so must not be zero.
    offsets[i] = o == 0 ? offsets[i - 1] + lengths[i - 1] : o - 1;
  }
  EXPECT_EQ(at, rootOffset + rootLength);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < n; ++i) {
    // Zooms 0 to 2 hold 1 + 4 + 16 tiles, so the sorted ids are exactly 0 to 20.
    EXPECT_EQ(ids[i], i);
    EXPECT_EQ(runs[i], 1u);
    ASSERT_LE(offsets[i] + lengths[i], dataLength);
    std::string png = a.substr(dataOffset + offsets[i], lengths[i]);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "tile " << i;
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));  // 256 x 256
    distinct.insert(png);
  }
  EXPECT_EQ(distinct.size(), n) << "every tile shows its own area";

  // The same seed draws the same atlas.
  ASSERT_TRUE(writeAtlas(dir.path() / "again.pmtiles", 2, 7));
  EXPECT_EQ(testing::readFileText(dir.path() / "again.pmtiles"), a);
  // A highest zoom of 0 is refused before the output is touched.
  EXPECT_FALSE(writeAtlas(dir.path() / "bad.pmtiles", 0, 7));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.pmtiles"));
}

}  // namespace
}  // namespace vorix::publish
