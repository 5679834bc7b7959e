/*
 * Checks two ways of finding a content type: sniffContentType, which judges a resource's first
 * bytes, and contentTypeFor, which goes by the extension. The sniffing side is one table of inputs
 * run through a single loop. The extension side compares contentTypeFor with its built-in entries
 * and with what platform::registeredContentType reports, so its tests skip themselves where the
 * machine's own registrations would change the answer. On Windows, a guard class writes registry
 * values for the length of one test, which makes clashes between registry and table reproducible.
 */
#include "web/sniff.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <optional>
#endif

#include "base/platform.h"
#include "web/content_types.h"

namespace vorix::web {
namespace {

using namespace std::string_literals;

struct sniffCase {
  const char* name;
  // A std::string rather than a C string, so that rows written with the s suffix keep their
  // embedded NUL bytes; without the suffix the text would end at the first one.
  std::string head;
  const char* type;
};

TEST(SniffContentType, IdentifiesResourcesByTheirFirstBytes) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x18"
  // directly before "ftyp" would swallow the f. In the webm row DocType starts at offset 21, its
  // one-byte length 0x84 is at 23 and "webm" at 24. The four bytes after the name matter, since
  // isWebm rejects a value starting at or beyond size minus 4, here 28. The last row is 513 bytes
  // long, so the cut to 512 drops its binary byte.
  const sniffCase cases[] = {
      {"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"doctype lower case", "<!doctype html>\n<title>x</title>", "text/html; charset=utf-8"},
      {"tag after whitespace", " \t\r\n\x0c<html lang=en>", "text/html; charset=utf-8"},
      {"paragraph", "<p>Hello", "text/html; charset=utf-8"},
      {"comment", "<!-- generated -->", "text/html; charset=utf-8"},
      {"tag cut off at the end", "<html", "text/plain; charset=utf-8"},
      {"longer tag name", "<htmlx>", "text/plain; charset=utf-8"},
      {"markup after text", "hello <html>", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"wave is not webp", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"id3", "ID3\x03\0\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"mp4 major brand",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0mp41iso2"s,
       "video/mp4"},
      {"webm",
       "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84webm\x42\x87\x81\x04"s,
       "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87\x81\x04"s,
       "application/octet-stream"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"truetype", "\0\x01\0\0\0\x0a\0\x80"s, "font/ttf"},
      {"opentype", "OTTO\0\x0a\0\x80"s, "font/otf"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"plain text", "Hello, world.\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"escape is not binary", "\x1B[1mbold\x1B[0m", "text/plain; charset=utf-8"},
      {"binary byte",
       "abc\x01"
       "def",
       "application/octet-stream"},
      {"nul byte", "abc\0def"s, "application/octet-stream"},
      // "LP" at offset 34 is the only mark of Embedded OpenType; text must not be taken for it.
      {"text with LP at 34", std::string(34, 'x') + "LP and more text", "text/plain; charset=utf-8"},
      {"binary beyond the sniffed head", std::string(sniffBytes, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.type) << c.name;
}

TEST(ContentTypeFor, LooksUpTheTableWithoutRegardToLetterCase) {
  EXPECT_EQ(contentTypeFor(".json"), "application/json");
  EXPECT_EQ(contentTypeFor(".JSON"), "application/json");
  EXPECT_EQ(contentTypeFor(".Html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".JPEG"), "image/jpeg");
  // Differs from the image/x-icon that sniffing returns for icon bytes, so the two results are not
  // interchangeable.
  EXPECT_EQ(contentTypeFor(".ico"), "image/vnd.microsoft.icon");
  // Having no type is an empty optional, not an empty string.
  EXPECT_EQ(contentTypeFor(""), std::nullopt);
  EXPECT_EQ(contentTypeFor("."), std::nullopt);
}

TEST(ContentTypeFor, RegisteredTypesOnlyFillGapsWhereTheyDoNotOverride) {
  if (platform::registeredTypesOverride()) GTEST_SKIP() << "registered types replace the table here";
  // The system lists plain "text/css" and a script type without a charset; the table's own
  // entries must win.
  EXPECT_EQ(contentTypeFor(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".js"), "text/javascript; charset=utf-8");

  // The expected value is read at run time because registrations differ between machines.
  auto woff2 = platform::registeredContentType(".woff2");
  if (!woff2) GTEST_SKIP() << "the system registers no type for .woff2";
  EXPECT_EQ(contentTypeFor(".woff2"), *woff2);
  EXPECT_EQ(contentTypeFor(".WOFF2"), *woff2);
}

#ifdef _WIN32
// Sets an extension's "Content Type" in the registry for the test's time and puts the value
// that was there back afterwards.
class registeredType {
 public:
  // Reads the old value before writing the new one, as the write would destroy it. The body uses
  // extension_, since the parameter has been moved from.
  registeredType(std::wstring extension, const std::wstring& type) : extension_(std::move(extension)) {
    wchar_t value[256];
    // RegGetValueW counts the buffer in bytes, not characters.
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, extension_.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) ==
        ERROR_SUCCESS)
      before_ = value;
    set_ = set(type);
  }
  // Runs on a skip too, because GTEST_SKIP returns from the test and unwinds its locals.
  ~registeredType() {
    if (before_) set(*before_);
    else RegDeleteKeyValueW(HKEY_CLASSES_ROOT, extension_.c_str(), L"Content Type");
  }
  bool set() const { return set_; }

 private:
  bool set(const std::wstring& type) const {
    // The size is in bytes and includes the terminating null: "text/plain" gives (10 + 1) * 2 =
    // 22.
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, extension_.c_str(), L"Content Type", REG_SZ, type.c_str(),
                           static_cast<DWORD>((type.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  std::wstring extension_;
  std::optional<std::wstring> before_;
  bool set_ = false;
};

// Wrong types that real machines register: under nosniff each one would cost the page its
// stylesheet, script, document or module. The registry still answers for everything else.
TEST(ContentTypeFor, TheProgramsTypeWinsForWhatThePageNeedsAndTheRegistryForTheRest) {
  registeredType css(L".css", L"application/x-pointplus"), js(L".js", L"text/plain"),
      mjs(L".mjs", L"application/octet-stream"), html(L".html", L"application/xhtml+xml"), htm(L".htm", L"text/plain"),
      json(L".json", L"text/plain"), svg(L".svg", L"application/octet-stream"), wasm(L".wasm", L"application/octet-stream"),
      png(L".png", L"image/x-vorix-png"), own(L".vorixtest", L"application/x-vorix-test");
  // Goes through pointers because a braced list of the objects would copy them, and the copies'
  // destructors would undo the registry values before the expectations run.
  for (const auto* r : {&css, &js, &mjs, &html, &htm, &json, &svg, &wasm, &png, &own})
    if (!r->set()) GTEST_SKIP() << "the registry cannot be written here";
  EXPECT_EQ(contentTypeFor(".css"), "text/css; charset=utf-8");
  // Capitals must not get past the precedence of the program's type and reach the registered
  // application/x-pointplus.
  EXPECT_EQ(contentTypeFor(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".htm"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor(".json"), "application/json");
  EXPECT_EQ(contentTypeFor(".svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor(".wasm"), "application/wasm");
  EXPECT_EQ(contentTypeFor(".png"), "image/x-vorix-png") << "the registry replaces the table for other extensions";
  EXPECT_EQ(contentTypeFor(".vorixtest"), "application/x-vorix-test");
}
#endif

TEST(ContentTypeFor, AnExtensionNobodyKnowsHasNoType) {
  // With a registration present, contentTypeFor could rightly return a type.
  if (platform::registeredContentType(".pmtiles")) GTEST_SKIP() << "the system registers .pmtiles";
  EXPECT_EQ(contentTypeFor(".pmtiles"), std::nullopt);
}

}  // namespace
}  // namespace vorix::web
