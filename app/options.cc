#include "app/options.h"

#include <algorithm>
#include <charconv>

namespace vorix {
namespace {

bool separator(char c) { return c == '/' || c == std::filesystem::path::preferred_separator; }

// How much of an absolute path's text is its file system's root, separator included.
std::size_t rootLength(const std::string& text) {
#ifdef _WIN32
  std::size_t at = 0;
  bool share = false;
  // "\\?\" and "\\.\" make the rest literal; "\\?\UNC\" is a share behind it.
  if (text.size() >= 4 && separator(text[0]) && separator(text[1]) && (text[2] == '?' || text[2] == '.') &&
      separator(text[3])) {
    at = 4;
    if (text.compare(4, 4, "UNC\\") == 0 || text.compare(4, 4, "UNC/") == 0) at = 8, share = true;
  } else if (text.size() >= 2 && separator(text[0]) && separator(text[1])) {
    at = 2, share = true;
  }
  if (share) {
    // Server and share name, each up to its separator.
    for (int names = 0; names < 2; ++names) {
      while (at < text.size() && !separator(text[at])) ++at;
      if (at < text.size()) ++at;
    }
    return at;
  }
  if (text.size() >= at + 2 && text[at + 1] == ':') return text.size() > at + 2 && separator(text[at + 2]) ? at + 3 : at + 2;
  return at;
#else
  return text.starts_with('/') ? 1 : 0;
#endif
}

}  // namespace

result<std::filesystem::path> storageRoot(const std::string& folder) {
  std::string text;
#ifdef _WIN32
  // The standard library here reads "\\server\share" as a folder in the current drive's root
  // and would put the drive in front: a share (or a "\\?\" name) is absolute as it stands.
  if (folder.size() > 2 && separator(folder[0]) && separator(folder[1])) {
    text = "\\\\" + std::filesystem::path(folder.substr(2)).lexically_normal().make_preferred().string();
  } else
#endif
  {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(folder, ec);
    if (ec) return fail(posixError("Cannot resolve " + folder, ec.value()));
    text = p.lexically_normal().string();
  }
  const std::size_t keep = std::max<std::size_t>(rootLength(text), 1);
  while (text.size() > keep && separator(text.back())) text.pop_back();
  return std::filesystem::path(text);
}

// The parse of CommandLineToArgvW, as the C runtime of 2008 and later and Wine's shell32 do it:
// backslashes count only before a quote; an even run halves and the quote toggles the quoted
// text, an odd run halves and gives a literal quote; of quotes in a row, each third one is a
// literal. Byte by byte on UTF-8 text, whose multi-byte sequences never hold these characters.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::size_t i = 0;
  // The program's name: up to the next quote when it begins with one, else up to a blank; no
  // backslash is special in it.
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i++] != '"') continue;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  auto blank = [&](std::size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };
  while (blank(i)) ++i;

  std::vector<std::string> out;
  if (i >= line.size()) return out;
  std::string arg;
  int quotes = 0;  // 1 inside quoted text
  std::size_t backslashes = 0;
  while (i < line.size()) {
    char c = line[i];
    if (blank(i) && quotes == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      while (blank(i)) ++i;
      backslashes = 0;
      if (i >= line.size()) return out;
      continue;
    }
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c != '"') {
      arg += c;
      backslashes = 0;
      ++i;
      continue;
    }
    bool ends = i + 1 >= line.size() || blank(i + 1);
    if (backslashes % 2 == 0 || (quotes == 1 && ends)) {
      // Half the run stays (one more of an odd one, which was a folder's separator); the quote
      // opens or closes the quoted text.
      arg.resize(arg.size() - backslashes / 2);
      ++quotes;
    } else {
      arg.resize(arg.size() - backslashes / 2 - 1);
      arg += '"';
    }
    ++i;
    backslashes = 0;
    while (i < line.size() && line[i] == '"') {
      if (++quotes == 3) {
        arg += '"';
        quotes = 0;
      }
      ++i;
    }
    if (quotes == 2) quotes = 0;
  }
  out.push_back(std::move(arg));
  return out;
}

options parseOptions(const std::vector<std::string>& args, std::string defaultStorage) {
  options o;
  o.storage = std::move(defaultStorage);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The ++i below consumes the value, so it is not scanned as an option itself.
    if ((a == "--listen" || a == "--storage") && i + 1 < args.size()) {
      (a == "--listen" ? o.listen : o.storage) = args[++i];
    } else if (a == "--no-open") {
      o.noOpen = true;
    }
  }
  return o;
}

bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    // For "[::1]:80" close is 4, so the host is "::1" and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    // A bare IPv6 address has more than one colon and needs brackets.
    if (host.find(':') != std::string::npos) return false;
    // The port may be empty, as in "host:". After a false result the outputs may already have
    // changed.
    port = address.substr(colon + 1);
  }
  return port.find_first_of("[]") == std::string::npos;
}

int rememberedPort(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return 0;
  auto e = text.find_last_not_of(" \t\r\n\v\f");
  std::string_view s(text.data() + b, e - b + 1);
  // std::from_chars accepts a minus sign but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects overflow and trailing characters, such as the x in "50000x".
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v >= 1024 && v <= 65535 ? static_cast<int>(v) : 0;
}

}  // namespace vorix
