/*
 * Turns the command line, a listen address and the remembered port text into checked values. The
 * functions share no state and report bad input by ignoring it, returning false or returning zero.
 */
#include "app/options.h"

#include <charconv>

namespace vorix {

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
