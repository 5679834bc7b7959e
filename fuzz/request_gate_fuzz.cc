// The request gate on raw request bytes: Beast's parser with the server's limits and refusals,
// then the target's path and host, then ServeHTTP with the Host, identity, control (the fixed
// token below lets inputs carry a valid one) and page-route decisions, on a storage root with an
// installed page, a stored file and a map release. Missing files go to fetch-through against a
// content source nobody listens on. Control actions that start jobs, clear the storage root or
// quit are parsed but not carried out, so every run starts from the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "control/endpoint.h"
#include "control/transfer_record.h"
#include "state/desktop.h"
#include "store/layout.h"
#include "store/paths.h"
#include "tests/support/temp_dir.h"
#include "transfer/http_client.h"
#include "web/gate.h"
#include "web/map_ranges.h"
#include "web/request_description.h"

namespace {

namespace http = boost::beast::http;
using namespace vorix;

constexpr std::string_view token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct world {
  testing::tempDir dir;
  desktop d;
  world() {
    d.root = dir.path();
    d.source = "https://127.0.0.1:9";
    d.token = std::string(token);
    d.host = "127.0.0.1:48163";
    d.answerControl = control::action;
    d.client = newHttpClient(clientSettings{"", std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
    testing::writeFile(d.root / "frontend" / "index.html", "<html><head></head><body>page</body></html>");
    testing::writeFile(d.root / "frontend" / "app.js", "console.log(1)");
    testing::writeFile(d.root / contentAddress("/data/a.json"), "{\"a\":1}");
    testing::writeFile(d.root / contentAddress(std::string(mapReleasePath)),
                       R"({"blockBytes":262144,"archives":[{"url":"/data/map/w.pmtiles","bytes":300000,)"
                       R"("blocks":["00","11"]}]})");
  }
};

bool carriesOut(const web::incoming& in) {
  if (in.sitePath != web::controlPath || in.msg.method() != http::verb::post) return false;
  auto request = control::decodeControlRequest(in.msg.body());
  return request && request->action && *request->action != control::controlAction::pause;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static world w;
  http::request_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  try {
    while (used < size && !parser.is_done()) {
      std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return 0;  // refused before the gate
      if (n == 0) break;
      used += n;
    }
  } catch (const std::length_error&) {
    return 0;  // one field longer than the parser holds: refused with 431
  }
  if (!parser.is_header_done()) return 0;
  const auto& head = parser.get();
  auto hosts = head.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return 0;
  if (head.count(http::field::transfer_encoding) > 0 && !parser.chunked()) return 0;

  web::incoming in;
  in.msg = parser.release();
  in.readBody = [&in](std::size_t limit) -> result<std::string> { return in.msg.body().substr(0, limit); };
  in.ctx = newContext();
  if (!web::describe(in)) return 0;
  if (carriesOut(in)) return 0;
  web::reply out;
  try {
    web::ServeHTTP(w.d, in, out);
  } catch (const std::exception&) {
    // The server answers 500 for an exception; a crash is what is looked for here.
  }
  if (out.status < 100 || out.status > 599) std::abort();
  return 0;
}
