#pragma once
// Test fixture of the transfer tests: a content site in a folder, served by the programmable TLS
// origin (with per-path overrides for faults), and a desktop whose storage root is a fresh
// folder, pointed at that origin.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "publisher/publish.h"
#include "state/desktop.h"
#include "store/layout.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_origin.h"
#include "transfer/http_client.h"

namespace vorix::testing {

inline std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Files of a folder in sorted order, relative, "/"-separated, skipping nothing.
inline std::vector<std::string> filesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

class siteFixture : public ::testing::Test {
 protected:
  siteFixture() : origin_([this](const originRequest& r, originConnection& c) { handle(r, c); }), ctx_(newContext()) {
    std::filesystem::create_directories(site());
    std::filesystem::create_directories(root());
    d_.root = root();
    d_.source = origin_.url();
    d_.client = newHttpClient({testCaFile()});
    d_.status.portalReady.emplace();
  }
  ~siteFixture() override { origin_.stop(); }

  std::filesystem::path site() const { return dir_.path() / "site"; }
  std::filesystem::path root() const { return dir_.path() / "root"; }

  // Writes a file of the site (site path "/a/b") or of the storage root's subtree.
  void siteFile(const std::string& sitePath, const std::string& bytes) { writeFile(site() / sitePath.substr(1), bytes); }
  std::filesystem::path stored(const std::string& sitePath) { return *file(root(), sitePath); }
  std::filesystem::path installed(const std::string& sitePath) { return frontend(root(), sitePath); }

  // A site path answered by h instead of the folder.
  void route(const std::string& sitePath, originHandler h) {
    std::lock_guard guard(mu_);
    routes_[sitePath] = std::make_shared<const originHandler>(std::move(h));
  }
  int requests(const std::string& sitePath) const { return origin_.requests(sitePath); }

  // The inventory of everything in site() now.
  void publishInventory(std::size_t shardEntries = 3) {
    auto w = publish::writeInventory(site(), shardEntries);
    ASSERT_TRUE(w) << message(w.error());
  }

  std::filesystem::path temp() const { return dir_.path(); }

  tempDir dir_;
  std::mutex mu_;  // guards routes_
  std::map<std::string, std::shared_ptr<const originHandler>> routes_;
  testOrigin origin_;
  desktop d_;
  contextPtr ctx_;

 private:
  void handle(const originRequest& r, originConnection& c) {
    std::string sitePath = percentDecoded(r.path);
    std::shared_ptr<const originHandler> h;
    {
      std::lock_guard guard(mu_);
      if (auto it = routes_.find(sitePath); it != routes_.end()) h = it->second;
    }
    if (h) return (*h)(r, c);
    std::filesystem::path p = site() / sitePath.substr(1);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return c.respond(404, "not here\n");
    std::string type = sitePath.ends_with(".json") ? "application/json" : "application/octet-stream";
    c.respond(200, {{"Content-Type", type}}, readFileText(p));
  }
};

}  // namespace vorix::testing
