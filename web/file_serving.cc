/*
 * Turns a request and a file into a reply: status, header fields and a body made of pieces, where
 * a file piece is an offset and a length whose bytes are not read here. serveFile works in a fixed
 * order, redirect, file status, conditional headers, content type, then ranges, so an early answer
 * skips the later work. Dates are compared as whole Unix seconds; the helpers read them in three
 * HTTP forms and write them in one.
 */
#include "web/file_serving.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/platform.h"
#include "base/sha256.h"
#include "base/text.h"

namespace vorix::web {
namespace {

// Starts on Monday because httpDate indexes it with the ISO weekday minus one. The entries must
// stay string literals: httpDate hands their data() to snprintf, which needs the closing null.
constexpr std::string_view shortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view longDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP date left to right; every step fails without moving when the text differs.
struct cursor {
  std::string_view s;
  // Stays at most s.size(), as it moves just past text that matched; substr would throw beyond
  // that and s.size() - i would wrap.
  std::size_t i = 0;

  bool literal(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool number(std::size_t width, int& out) {
    if (s.size() - i < width) return false;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += width;
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::string_view (&names)[N], int& index) {
    for (std::size_t k = 0; k < N; ++k)
      if (literal(names[k])) {
        index = static_cast<int>(k);
        return true;
      }
    return false;
  }
  // A mismatch partway leaves the cursor behind the parts already read; the callers give up then
  // and start no second attempt from there. The limits of hour, minute and second are checked in
  // toUnix.
  bool timeOfDay(int& h, int& m, int& sec) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, sec);
  }
  bool atEnd() const { return i == s.size(); }
};

std::optional<std::int64_t> toUnix(int y, int mon, int d, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;  // 60: a leap second
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // A leap second counts as the first second of the next minute: 23:59:60 gives the same value as
  // midnight of the following day. Dates before 1970 come out negative.
  return days * 86400 + h * 3600 + m * 60 + s;
}

std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
  cursor c{text};
  int wd, d, mon, y, h, m, s;
  // The && chain stops at the first mismatch, so toUnix is reached once every number is set. The
  // weekday must be a valid name but is not compared with the date. "Thu, 01 Jan 1970 00:01:00
  // GMT" gives 60.
  if (c.oneOf(shortDays, wd) && c.literal(", ") && c.number(2, d) && c.literal(" ") && c.oneOf(months, mon) &&
      c.literal(" ") && c.number(4, y) && c.literal(" ") && c.timeOfDay(h, m, s) && c.literal(" GMT") && c.atEnd())
    return toUnix(y, mon + 1, d, h, m, s);
  return std::nullopt;
}

std::optional<std::int64_t> parseRfc850(std::string_view text) {
  cursor c{text};
  int wd, d, mon, yy, h, m, s;
  if (!(c.oneOf(longDays, wd) && c.literal(", ") && c.number(2, d) && c.literal("-") && c.oneOf(months, mon) &&
        c.literal("-") && c.number(2, yy) && c.literal(" ") && c.timeOfDay(h, m, s) && c.literal(" GMT") && c.atEnd()))
    return std::nullopt;
  // A two-digit year more than 50 years ahead means the most recent past year with those digits.
  using namespace std::chrono;
  int now = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  // In 2030, 94 first gives 2094, which is past 2080, and so becomes 1994; 80 gives 2080 and
  // stays.
  int y = now - now % 100 + yy;
  if (y > now + 50) y -= 100;
  return toUnix(y, mon + 1, d, h, m, s);
}

std::optional<std::int64_t> parseAsctime(std::string_view text) {
  cursor c{text};
  int wd, mon, d, h, m, s, y;
  if (!(c.oneOf(shortDays, wd) && c.literal(" ") && c.oneOf(months, mon) && c.literal(" "))) return std::nullopt;
  // A one-digit day is padded with a space, so a second space here means that one digit follows:
  // "Jan  2" against "Jan 12".
  if (!(c.literal(" ") ? c.number(1, d) : c.number(2, d))) return std::nullopt;
  if (c.literal(" ") && c.timeOfDay(h, m, s) && c.literal(" ") && c.number(4, y) && c.atEnd())
    return toUnix(y, mon + 1, d, h, m, s);
  return std::nullopt;
}

// Decimal digits only; a value beyond 64 bits saturates, which is still just "past the end".
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // The division tests for overflow before it can happen. Once v is the maximum it stays there,
    // while the remaining characters are still checked to be digits.
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  return v;
}

// One satisfiable range, both ends inclusive and inside the file.
struct byteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

struct rangeRequest {
  enum kind { ignored, unsatisfiable, satisfiable } outcome = ignored;
  std::vector<byteSpan> spans;
};

// More ranges than this are answered as if the header were absent: a whole 200 reply, so no
// reply is much larger than the file and no client makes one request cost thousands of parts.
constexpr std::size_t rangeLimit = 100;

// A Range header against a file of `size` bytes. Other units and malformed headers are ignored,
// as most servers do; ranges that start past the end are dropped.
rangeRequest parseRanges(std::string_view header, std::uint64_t size) {
  // Each "return {}" below drops the spans gathered so far, so one malformed element makes the
  // whole header ignored instead of serving the good part of it.
  rangeRequest r;
  std::size_t elements = 0;
  header = trimSpace(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !equalFold(header.substr(0, eq), "bytes")) return r;
  std::string_view set = header.substr(eq + 1);
  bool anyElement = false;
  while (true) {
    auto comma = set.find(',');
    std::string_view element = trimSpace(set.substr(0, comma));
    if (!element.empty()) {
      anyElement = true;
      if (++elements > rangeLimit) return {};
      auto dash = element.find('-');
      if (dash == std::string_view::npos) return {};
      std::string_view a = element.substr(0, dash), b = element.substr(dash + 1);
      if (a.empty()) {
        auto suffix = parseDecimal(b);
        if (!suffix) return {};
        // The last N bytes: for a size of 1000, -200 gives 800 to 999 and -5000 gives 0 to 999.
        // The test for an empty file keeps size - 1 from wrapping.
        if (*suffix > 0 && size > 0) r.spans.push_back({size - std::min(*suffix, size), size - 1});
      } else {
        auto first = parseDecimal(a);
        if (!first) return {};
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!b.empty()) {
          auto l = parseDecimal(b);
          if (!l || *l < *first) return {};
          last = *l;
        }
        // An open end starts as the largest value and is cut here: with 1000 bytes, 900- and
        // 900-2000 both give 900 to 999, while 1000- is dropped. *first < size also means that
        // size is not 0.
        if (*first < size) r.spans.push_back({*first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // A header with nothing between its commas asks for no range, so it is ignored and not reported
  // as unsatisfiable.
  if (!anyElement) return {};
  r.outcome = r.spans.empty() ? rangeRequest::unsatisfiable : rangeRequest::satisfiable;
  return r;
}

std::optional<std::string_view> headerValue(const incoming& req, http::field f) {
  auto it = req.msg.find(f);
  if (it == req.msg.end()) return std::nullopt;
  return it->value();
}

// Neither list can name a validator of ours, since no entity tag is ever sent: only "*" (any
// current representation, which the open file is) can match.
bool matchesAny(std::string_view list) { return trimSpace(list) == "*"; }

enum class precondition { proceed, notModified, failed };

// The conditional headers in the order HTTP semantics evaluates them; dates at one-second
// resolution, unparsable dates ignored.
precondition checkPreconditions(const incoming& req, std::int64_t modified) {
  bool safe = req.msg.method() == http::verb::get || req.msg.method() == http::verb::head;
  if (auto v = headerValue(req, http::field::if_match)) {
    if (!matchesAny(*v)) return precondition::failed;
  } else if (auto v = headerValue(req, http::field::if_unmodified_since)) {
    auto since = parseHttpDate(trimSpace(*v));
    if (since && modified > *since) return precondition::failed;
  }
  // A header that is present hides the date header paired with it, even when it does not match:
  // with a tag in If-None-Match, If-Modified-Since is not consulted.
  if (auto v = headerValue(req, http::field::if_none_match)) {
    if (matchesAny(*v)) return safe ? precondition::notModified : precondition::failed;
  } else if (auto v = headerValue(req, http::field::if_modified_since); v && safe) {
    auto since = parseHttpDate(trimSpace(*v));
    if (since && modified <= *since) return precondition::notModified;
  }
  return precondition::proceed;
}

// If-Range keeps the Range only for a date equal to the file's; an entity tag never matches.
bool ifRangeHolds(const incoming& req, std::int64_t modified) {
  auto v = headerValue(req, http::field::if_range);
  if (!v) return true;
  auto date = parseHttpDate(trimSpace(*v));
  return date && *date == modified;
}

std::string randomBoundary() {
  unsigned char bytes[16];
  if (!secureRandom(bytes, sizeof bytes)) {
    // Only uniqueness against the file's bytes matters, not secrecy.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return toHex(bytes, sizeof bytes);
}

piece filePiece(std::uint64_t offset, std::uint64_t length) {
  piece p;
  p.fromFile = true;
  p.offset = offset;
  p.length = length;
  return p;
}

std::string contentRange(const byteSpan& s, std::uint64_t size) {
  return "bytes " + std::to_string(s.first) + "-" + std::to_string(s.last) + "/" + std::to_string(size);
}

result<std::string> readHead(platform::fileHandle h, std::uint64_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, sniffBytes)), '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the head is full. If the file has
  // shrunk since size was taken, a read of 0 ends the loop and the resize cuts off the unfilled
  // zeros.
  while (got < head.size()) {
    auto n = platform::readAt(h, got, head.data() + got, head.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return head;
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unixSeconds}};
  // floor rounds towards the earlier day, so secs is not negative before 1970 either: -1 gives
  // 23:59:59 on Wed, 31 Dec 1969.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  auto secs = (t - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", shortDays[weekday{day}.iso_encoding() - 1].data(),
                static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // The forms part ways right after the day name ("Mon, ", "Monday, ", "Mon "), so no text fits
  // two of them and the order of the attempts does not change the result.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

void fileErrorReply(const error& e, reply& out) {
  // These described the file; none of them holds for the error text that replaces it.
  out.fields.erase(http::field::cache_control);
  out.fields.erase(http::field::content_encoding);
  out.fields.erase(http::field::etag);
  out.fields.erase(http::field::last_modified);
  if (isNotFound(e)) return errorReply(out, 404, notFoundText);
  if (isNotPermitted(e)) return errorReply(out, 403, "403 Forbidden");
  errorReply(out, 500, internalErrorText);
}

namespace {

// A folder's index page has one address, the folder's.
bool redirectedToFolder(const incoming& req, reply& out) {
  if (!req.sitePath.ends_with("/index.html")) return false;
  out.status = 301;
  // Resolved by the browser against the requested address: /a/b/index.html leads to /a/b/.
  out.fields.set(http::field::location, "./");
  out.fields.erase(http::field::content_type);
  return true;
}

}  // namespace

void serveFile(const incoming& req, const std::filesystem::path& file, reply& out) {
  out.body.clear();
  out.file.reset();
  // Tested before opening, so an index.html address redirects even when the file is missing. The
  // overload below tests again because it can be called directly with an open handle.
  if (redirectedToFolder(req, out)) return;
  auto handle = platform::openForRead(file);
  if (!handle) return fileErrorReply(handle.error(), out);
  serveFile(req, *handle, out);
}

void serveFile(const incoming& req, platform::fileHandle file, reply& out) {
  auto opened = std::make_shared<openFile>();
  opened->handle = file;
  out.body.clear();
  out.file.reset();
  if (redirectedToFolder(req, out)) return;
  auto info = platform::stat(opened->handle);
  if (!info) return fileErrorReply(info.error(), out);
  if (!info->regular) return fileErrorReply(error{errorKind::notFound, "Not a regular file.", nullptr}, out);
  const std::uint64_t size = info->size;

  // Set before the conditional headers are checked, so a 304 carries the date too.
  out.fields.set(http::field::last_modified, httpDate(info->modified));
  out.fields.set(http::field::accept_ranges, "bytes");

  switch (checkPreconditions(req, info->modified)) {
    case precondition::failed: return errorReply(out, 412, "412 Precondition Failed");
    case precondition::notModified:
      out.status = 304;
      out.fields.erase(http::field::content_type);
      out.fields.erase(http::field::content_length);
      return;
    case precondition::proceed: break;
  }

  // A type already set by the caller stands, and the file is then not read for sniffing.
  if (out.fields.find(http::field::content_type) == out.fields.end()) {
    auto head = readHead(opened->handle, size);
    if (!head) return fileErrorReply(head.error(), out);
    out.fields.set(http::field::content_type, sniffContentType(*head));
  }
  out.file = opened;

  rangeRequest ranges;
  // When If-Range does not hold, ranges keeps its default outcome, ignored, and the whole file
  // follows with 200.
  if (auto range = headerValue(req, http::field::range); range && ifRangeHolds(req, info->modified))
    ranges = parseRanges(*range, size);

  if (ranges.outcome == rangeRequest::unsatisfiable) {
    out.fields.set(http::field::content_range, "bytes */" + std::to_string(size));
    return errorReply(out, 416, "416 Requested Range Not Satisfiable");
  }
  if (ranges.outcome == rangeRequest::satisfiable) {
    // Overlapping ranges that add up to more than the file would multiply what one request
    // costs; the whole file is the honest answer then.
    std::uint64_t total = 0;
    // For a size of 1000, 0-599 and 500-999 add up to 1100, so the spans are cleared; with none
    // left both tests below fail and the code reaches the 200 at the end.
    for (const auto& s : ranges.spans)
      if ((total += s.length()) > size) {
        ranges.spans.clear();
        break;
      }
  }

  if (ranges.spans.size() == 1) {
    const byteSpan& s = ranges.spans.front();
    out.status = 206;
    out.fields.set(http::field::content_range, contentRange(s, size));
    out.body.push_back(filePiece(s.first, s.length()));
    return;
  }
  if (ranges.spans.size() > 1) {
    std::string boundary = randomBoundary();
    // Copied before the next set replaces the field, as each part must name the file's own type.
    std::string partType(out.fields[http::field::content_type]);
    out.status = 206;
    out.fields.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    std::string text;
    for (const auto& s : ranges.spans) {
      text += "--" + boundary + "\r\nContent-Type: " + partType + "\r\nContent-Range: " + contentRange(s, size) + "\r\n\r\n";
      out.body.push_back(piece{std::move(text)});
      out.body.push_back(filePiece(s.first, s.length()));
      // The line break after a part's bytes belongs to the next boundary, so it opens the
      // following text. Two ranges give five pieces: text, file, text, file and the closing
      // boundary.
      text = "\r\n";
    }
    out.body.push_back(piece{text + "--" + boundary + "--\r\n"});
    return;
  }

  out.status = 200;
  if (size > 0) out.body.push_back(filePiece(0, size));
}

}  // namespace vorix::web
