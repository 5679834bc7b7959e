/*
 * Checks file replies against real files in a temporary folder, with no server or socket involved.
 * The fixture writes a file with a fixed modification time, a request is built in memory,
 * serveFile fills a reply, and the tests read status, fields and body from it. The body is joined
 * from its pieces through the handle the reply still holds, so a wrong offset or length shows up
 * as wrong text. The error mapping and the date functions are also called directly, without a
 * file.
 */
#include "web/file_serving.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace vorix::web {
namespace {

constexpr std::int64_t modifiedAt = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string modifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The target is copied from sitePath before sitePath is moved into the request, so the order of
// these lines matters. Version 11 stands for HTTP/1.1, and set keeps one value per name, so a name
// given twice in headers ends up with the last value.
incoming request(std::string_view method, std::string sitePath,
                 std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  incoming in;
  in.msg.method_string(method);
  in.msg.target(sitePath);
  in.msg.version(11);
  for (const auto& [name, value] : headers) in.msg.set(name, value);
  in.sitePath = std::move(sitePath);
  return in;
}

// The body as the connection writer would send it, file pieces read back from the open file.
std::string bodyOf(const reply& r) {
  std::string out;
  for (const auto& p : r.body) {
    if (!p.fromFile) {
      out += p.bytes;
      continue;
    }
    // A broken piece yields a marker text instead of a failure here; it matches no expected body,
    // so the caller's comparison fails and prints what went wrong.
    if (!r.file) return "<file piece without a file>";
    std::string buf(p.length, '\0');
    auto n = platform::readAt(r.file->handle, p.offset, buf.data(), buf.size());
    if (!n || *n != p.length) return "<short file piece>";
    out += buf;
  }
  return out;
}

// Returns "<absent>" for a missing field, which keeps it apart from a field that is present but
// empty and lets the case tables expect absence as plain text.
std::string field(const reply& r, std::string_view name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<absent>" : std::string(it->value());
}

// Gives each test its own folder holding a 100-byte file last modified at modifiedAt. Since size
// and time are known, the expected ranges and dates can be written out as constants.
class ServeFile : public ::testing::Test {
 protected:
  // 100 distinct bytes, so any wrong offset shows in the body.
  void SetUp() override {
    // The values run from 48 to 147, above the low control bytes that would make sniffing see
    // binary data; the tests without a preset type rely on text/plain.
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('0' + i));
    file = write("file", content);
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes,
                              std::chrono::milliseconds mtime = std::chrono::seconds(modifiedAt)) {
    auto p = dir.path() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // still open below, a later flush would replace the modification time just set.
    std::ofstream(p, std::ios::binary) << bytes;
    std::filesystem::last_write_time(
        p, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(mtime)));
    return p;
  }

  // Sets the kind of headers a caller has in place before serveFile runs. An empty presetType
  // leaves Content-Type unset, which is what makes serveFile sniff the file's head.
  reply serve(const incoming& req, const std::filesystem::path& p, std::string_view presetType = {}) {
    reply r;
    r.fields.set("X-Content-Type-Options", "nosniff");
    r.fields.set(http::field::cache_control, "no-cache");
    if (!presetType.empty()) r.fields.set(http::field::content_type, presetType);
    serveFile(req, p, r);
    return r;
  }

  testing::tempDir dir;
  std::string content;
  std::filesystem::path file;
};

TEST_F(ServeFile, WholeFileWithValidatorsAndSniffedType) {
  // Both methods must give the same reply, body pieces included; dropping the body for HEAD
  // happens only when the reply is written.
  for (std::string_view method : {"GET", "HEAD"}) {
    reply r = serve(request(method, "/data/file"), file);
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(field(r, "Last-Modified"), modifiedText);
    EXPECT_EQ(field(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(field(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(field(r, "Content-Length"), "<absent>");  // the writer derives it from the pieces
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_TRUE(r.body[0].fromFile);  // streamed from the file, not copied into memory
    EXPECT_EQ(bodyOf(r), content);
  }
}

TEST_F(ServeFile, KeepsAContentTypeAlreadySet) {
  reply r = serve(request("GET", "/data/file.json"), file, "application/json");
  EXPECT_EQ(field(r, "Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(r), content);
}

TEST_F(ServeFile, SniffsTheHeadOfAFileWithoutAType) {
  // The explicit length of 8 keeps the zero bytes inside the signature; without it the string
  // would end at the first one, after 4 bytes. With 2000 more bytes the body must count 2008, so
  // the sniffed head is not lost from it.
  reply r = serve(request("GET", "/font"), write("font", std::string("wOF2\0\x01\0\0", 8) + std::string(2000, 'x')));
  EXPECT_EQ(field(r, "Content-Type"), "font/woff2");
  EXPECT_EQ(bodyLength(r), 2008u);
}

TEST_F(ServeFile, EmptyFileHasAnEmptyBody) {
  reply r = serve(request("GET", "/empty"), write("empty", ""));
  EXPECT_EQ(r.status, 200u);
  // An empty file gives no piece at all, not one of length zero, and still gets a type.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(field(r, "Content-Type"), "text/plain; charset=utf-8");
}

// One Range header against the 100-byte file, with the reply it must produce. For a whole reply
// first is 0 and count is 100.
struct rangeCase {
  const char* header;
  unsigned status;
  const char* contentRange;  // "<absent>" for a whole reply
  std::size_t first, count;  // the expected body within the file
};

// Both ends of a range are inclusive, so 0-9 is 10 bytes. A suffix counts from the end: -10 starts
// at 100 - 10 = 90, and -500 is cut to the whole file, still as a 206. A header that doesn't parse
// is ignored and gives 200, even if one of its ranges is good. Ranges adding up to more than the
// file also give 200: 0-60 and 40-99 ask for 61 + 60 = 121 bytes of 100.
TEST_F(ServeFile, RangeHeaders) {
  const rangeCase cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-10", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"Bytes=3-4", 206, "bytes 3-4/100", 3, 2},
      {"bytes=100-, 0-1", 206, "bytes 0-1/100", 0, 2},  // the unsatisfiable one is dropped
      {"bytes=, 3-4,", 206, "bytes 3-4/100", 3, 2},     // empty list elements are allowed
      {"items=0-5", 200, "<absent>", 0, 100},
      {"bytes=5-2", 200, "<absent>", 0, 100},
      {"bytes=abc", 200, "<absent>", 0, 100},
      {"bytes=", 200, "<absent>", 0, 100},
      {"bytes=-", 200, "<absent>", 0, 100},
      {"bytes=1-2x", 200, "<absent>", 0, 100},
      {"bytes=0-1, junk", 200, "<absent>", 0, 100},
      {"bytes 0-5", 200, "<absent>", 0, 100},
      {"bytes=0-99,0-99", 200, "<absent>", 0, 100},  // overlap beyond the file's size
      {"bytes=0-60,40-99", 200, "<absent>", 0, 100},
  };
  for (const auto& c : cases) {
    reply r = serve(request("GET", "/file", {{"Range", c.header}}), file, "text/plain");
    EXPECT_EQ(r.status, c.status) << c.header;
    EXPECT_EQ(field(r, "Content-Range"), c.contentRange) << c.header;
    EXPECT_EQ(field(r, "Content-Type"), "text/plain") << c.header;
    EXPECT_EQ(bodyOf(r), content.substr(c.first, c.count)) << c.header;
  }
}

// These headers parse but select no byte: a start at or past 100, a suffix of zero, or anything on
// an empty file. The 23-digit start doesn't fit 64 bits and must count as past the end, not as
// malformed, which would give 200.
TEST_F(ServeFile, UnsatisfiableRangesGet416WithTheSize) {
  auto empty = write("empty", "");
  const std::pair<const char*, std::filesystem::path> cases[] = {
      {"bytes=100-", file},
      {"bytes=100-200", file},
      {"bytes=-0", file},
      {"bytes=200-, 300-400", file},
      {"bytes=99999999999999999999999-", file},
      {"bytes=0-", empty},
      {"bytes=-5", empty},
  };
  for (const auto& [header, p] : cases) {
    reply r = serve(request("GET", "/file", {{"Range", header}}), p);
    EXPECT_EQ(r.status, 416u) << header;
    EXPECT_EQ(field(r, "Content-Range"), p == file ? "bytes */100" : "bytes */0") << header;
    EXPECT_EQ(field(r, "Content-Type"), "text/plain; charset=utf-8") << header;
    EXPECT_EQ(bodyOf(r), "416 Requested Range Not Satisfiable\n") << header;
  }
}

// Two ranges adding up to 5 bytes stay below the file's size, so they are sent as parts. The range
// of a part stands in that part's own header, hence no Content-Range on the reply itself.
TEST_F(ServeFile, SeveralRangesMakeAMultipartBody) {
  for (std::string_view method : {"GET", "HEAD"}) {
    reply r = serve(request(method, "/file.json", {{"Range", "bytes=0-1, 10-12"}}), file, "application/json");
    ASSERT_EQ(r.status, 206u);
    EXPECT_EQ(field(r, "Content-Range"), "<absent>");
    std::string type = field(r, "Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is taken from the reply because the test can't know it beforehand; the body
    // must then use the same one in its delimiters.
    std::string b = type.substr(prefix.size());
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    // The line break before a delimiter belongs to the delimiter, not to the part's data. The last
    // delimiter is marked by two more dashes.
    EXPECT_EQ(bodyOf(r), "--" + b + "\r\nContent-Type: application/json\r\nContent-Range: bytes 0-1/100\r\n\r\n" +
                             content.substr(0, 2) + "\r\n--" + b +
                             "\r\nContent-Type: application/json\r\nContent-Range: bytes 10-12/100\r\n\r\n" +
                             content.substr(10, 3) + "\r\n--" + b + "--\r\n");
    // Adding the flags counts the file pieces: only the two ranges come from the file, while the
    // part headers and delimiters are bytes in memory.
    int filePieces = 0;
    for (const auto& p : r.body) filePieces += p.fromFile;
    EXPECT_EQ(filePieces, 2);
  }
}

// If-Modified-Since gives 304 when the file's time is equal to or before the date, and
// If-Unmodified-Since gives 412 only when it is after. The dates one second to either side pin
// down both comparisons. A date that doesn't parse is ignored, and If-None-Match switches
// If-Modified-Since off even though its tag matches nothing here.
TEST_F(ServeFile, ConditionalHeaders) {
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT", after = "Tue, 14 Nov 2023 22:13:21 GMT";
  // The header lists stay valid through the loop because brace-initializing this aggregate extends
  // the life of their backing arrays to that of cases. Building the entries through a constructor
  // would leave them dangling.
  const struct {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"modified since: same time", {{"If-Modified-Since", modifiedText}}, 304},
      {"modified since: later", {{"If-Modified-Since", after}}, 304},
      {"modified since: earlier", {{"If-Modified-Since", before}}, 200},
      {"modified since: rfc 850", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"modified since: asctime", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"modified since: unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
      {"unmodified since: earlier", {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since: same time", {{"If-Unmodified-Since", modifiedText}}, 200},
      {"unmodified since: unparsable", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"unmodified since goes first", {{"If-Unmodified-Since", before}, {"If-Modified-Since", modifiedText}}, 412},
      {"none-match displaces modified since", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", modifiedText}}, 200},
  };
  for (const auto& c : cases) {
    reply r = serve(request("GET", "/file.json", c.headers), file, "application/json");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(field(r, "Last-Modified"), modifiedText) << c.name;
    // Content-Type was preset to application/json, so its absence shows that a 304 removes it,
    // while Last-Modified stays.
    if (c.status == 304) {
      EXPECT_EQ(field(r, "Content-Type"), "<absent>") << c.name;
      EXPECT_EQ(field(r, "Content-Length"), "<absent>") << c.name;
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(r), content) << c.name;
    }
  }
}

TEST_F(ServeFile, ModificationTimesCompareAtWholeSeconds) {
  // The file's time is 22:13:20.700, but an HTTP date has no fraction. Compared in full, the file
  // would look newer than its own Last-Modified and never give 304, and the equality If-Range
  // needs would fail too.
  auto p = write("fraction", "x", std::chrono::milliseconds(modifiedAt * 1000 + 700));
  reply r = serve(request("GET", "/fraction", {{"If-Modified-Since", modifiedText}}), p);
  EXPECT_EQ(r.status, 304u);
  r = serve(request("GET", "/fraction", {{"Range", "bytes=0-0"}, {"If-Range", modifiedText}}), p);
  EXPECT_EQ(r.status, 206u);
}

// If-Range needs the exact date: one second later gives the whole file, although If-Modified-Since
// would accept it. An entity tag, strong or weak, doesn't match either, and a mismatch means 200
// with the full body, not an error.
TEST_F(ServeFile, IfRangeKeepsTheRangeOnlyForTheFilesDate) {
  const std::pair<const char*, unsigned> cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 206},
      {"Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"\"an-etag\"", 200},
      {"W/\"weak\"", 200},
  };
  for (const auto& [ifRange, status] : cases) {
    reply r = serve(request("GET", "/file", {{"Range", "bytes=0-4"}, {"If-Range", ifRange}}), file);
    EXPECT_EQ(r.status, status) << ifRange;
    EXPECT_EQ(bodyOf(r), status == 206 ? content.substr(0, 5) : content) << ifRange;
  }
}

TEST_F(ServeFile, IndexPageInAFolderRedirectsWithoutOpeningIt) {
  // The path doesn't exist on disk, so a 301 instead of a 404 proves that the redirect is decided
  // before the file is opened.
  reply r = serve(request("GET", "/docs/index.html"), dir.path() / "missing", "text/html; charset=utf-8");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(field(r, "Location"), "./");
  EXPECT_TRUE(r.body.empty());
}

// An error reply must drop the caching headers meant for the file, or a browser could keep the
// error under them. It must also hold no open file.
void expectErrorReply(const reply& r, unsigned status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(bodyOf(r), text + "\n");
  EXPECT_EQ(field(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(field(r, "X-Content-Type-Options"), "nosniff");
  for (const char* gone : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"})
    EXPECT_EQ(field(r, gone), "<absent>") << gone;
  EXPECT_FALSE(r.file);
}

TEST_F(ServeFile, FilesThatCannotBeServedGetErrorReplies) {
  // Presets each header an error reply has to remove, plus a JSON type it has to replace with
  // plain text, so that leftovers are caught.
  auto failing = [&](const std::filesystem::path& p) {
    reply r;
    r.fields.set("X-Content-Type-Options", "nosniff");
    r.fields.set(http::field::cache_control, "public, max-age=1");
    r.fields.set(http::field::content_encoding, "gzip");
    r.fields.set(http::field::etag, "\"x\"");
    r.fields.set(http::field::last_modified, modifiedText);
    r.fields.set(http::field::content_type, "application/json");
    serveFile(request("GET", "/data/x.json"), p, r);
    return r;
  };
  expectErrorReply(failing(dir.path() / "missing"), 404, "404 page not found");
  expectErrorReply(failing(dir.path() / "missing" / "deeper"), 404, "404 page not found");
  expectErrorReply(failing(dir.path()), 404, "404 page not found");  // a folder is no file
}

TEST_F(ServeFile, AnUnreadableFileGets403) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no mode bits that make a file unreadable; FileErrorReply covers the mapping";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode; FileErrorReply covers the mapping";
#endif
  // Takes the read bit from the owner as well, so opening fails with a refusal and not as a
  // missing file.
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // Nothing sets X-Content-Type-Options on this reply, so the shared check also shows that the
  // error reply sets it by itself.
  reply r;
  r.fields.set(http::field::last_modified, modifiedText);
  serveFile(request("GET", "/file"), file, r);
  expectErrorReply(r, 403, "403 Forbidden");
}

// ENOTDIR counts as missing because it means that a parent in the path is not a folder. EIO stands
// for errors with no mapping of their own, which end as 500.
TEST(FileErrorReply, MapsTheErrorKind) {
  const std::pair<int, unsigned> cases[] = {{ENOENT, 404}, {ENOTDIR, 404}, {EACCES, 403}, {EPERM, 403}, {EIO, 500}};
  for (const auto& [errnum, status] : cases) {
    reply r;
    r.fields.set(http::field::last_modified, modifiedText);
    fileErrorReply(posixError("open", errnum), r);
    EXPECT_EQ(r.status, status) << errnum;
    EXPECT_EQ(r.fields.count(http::field::last_modified), 0u);
  }
  reply r;
  fileErrorReply(posixError("open", EIO), r);
  EXPECT_EQ(bodyOf(r), "500 Internal Server Error\n");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(modifiedAt), modifiedText);
  EXPECT_EQ(parseHttpDate(modifiedText), modifiedAt);

  // Asctime pads the day with a space or a zero, while the comma form insists on two digits. The
  // two-digit year 94 is read as 1994. Rejected are another zone name, a trailing space, a
  // lowercase month, February 29 in a year without one, hour 24 and a missing time.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseHttpDate(text), want) << text;
}

}  // namespace
}  // namespace vorix::web
