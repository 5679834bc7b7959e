#include "web/content_types.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/platform.h"
#include "base/text.h"

namespace vorix::web {
namespace {

// The types that matter for the web application. Fonts and map archives are left out on
// purpose: unless the system registers them, their type comes from their content.
constexpr std::pair<std::string_view, std::string_view> table[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"},
    {".ehtml", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".ico", "image/vnd.microsoft.icon"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".text", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".xbl", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".csv", "text/csv; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
};

// The program's type wins over the system's for these: a wrong registered value (".css" as
// "application/x-pointplus", ".js" as plain text, ".svg" or ".json" as something else, all seen
// on real machines) makes the browser drop the stylesheet, refuse the script or the page under
// nosniff, or refuse to compile the module.
constexpr std::string_view pageCritical[] = {".html", ".htm", ".css", ".js", ".mjs", ".json", ".svg", ".wasm"};

std::optional<std::string> fromTable(std::string_view lower) {
  for (const auto& [ext, type] : table)
    if (ext == lower) return std::string(type);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> contentTypeFor(std::string_view extension) {
  if (extension.size() < 2 || extension.front() != '.') return std::nullopt;
  const std::string lower = toLower(extension);

  auto own = fromTable(lower);
  if (own && std::ranges::find(pageCritical, lower) != std::end(pageCritical)) return own;
  auto registered = platform::registeredContentType(lower);
  if (registered && platform::registeredTypesOverride()) return registered;
  if (own) return own;
  return registered;
}

}  // namespace vorix::web
