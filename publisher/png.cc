/*
 * Turns packed RGB pixels into a complete PNG held in memory. Each row becomes a filter byte plus
 * filtered bytes, all rows go through zlib in one call, and the result is framed as chunks
 * appended to a single string.
 */
#include "publisher/png.h"

#include <zlib.h>

namespace vorix::publish {

result<std::string> encodePng(int width, int height, const std::string& rgb) {
  if (width < 1 || height < 1 || width > 4096 || height > 4096)
    return fail("An image must be 1 to 4096 pixels wide and high");
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  // The row pointers below rely on this exact match: a 3 x 2 image needs 9 * 2 = 18 bytes.
  if (rgb.size() != stride * static_cast<std::size_t>(height)) return fail("The image's pixels do not match its size");

  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (stride + 1));
  for (int y = 0; y < height; ++y) {
    raw += y == 0 ? '\0' : '\2';  // none for the first row, up for the others
    const char* row = rgb.data() + static_cast<std::size_t>(y) * stride;
    // Row 0 has no predecessor, so above stays inside the buffer.
    const char* above = y == 0 ? row : row - stride;
    for (std::size_t i = 0; i < stride; ++i)
      raw += y == 0 ? row[i] : static_cast<char>(static_cast<unsigned char>(row[i]) - static_cast<unsigned char>(above[i]));
  }
  // Capacity going in, real length coming out; hence the resize afterwards.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return fail("Cannot compress the image");
  packed.resize(packedSize);

  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 255);
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  // The CRC covers type and data but not the length in front of them.
  auto chunk = [&](const char* type, const std::string& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(png,
         static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  // The explicit 5 keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return png;
}

}  // namespace vorix::publish
