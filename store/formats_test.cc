/*
 * Runs the scope check and the path encoder over tables of inputs with their expected results.
 * Each row is independent, and a failing one is named by its input. The scope rows sit on both
 * sides of each limit.
 */
#include "store/formats.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorix {
namespace {

TEST(validPortalScope, acceptsOnlyAnIdAndPrefixesBelowTheTopFolders) {
  // An acceptable list, so that a row using it can be refused only for its id.
  const std::vector<std::string> one = {"/data/portals/river/"};
  struct row {
    std::string id;
    std::vector<std::string> prefixes;
    bool valid;
  };
  // The limits come in pairs: 40 and 41 characters of id, 64 and 65 prefixes. The last row puts a
  // bad prefix after a good one, which a check of the first alone would miss.
  const row rows[] = {
      {"river", one, true},
      {std::string(40, 'a'), one, true},
      {"a-1", {"/assets/x.js", "/images/y", "/fonts/z/", "/data/a/b/"}, true},
      {"", one, false},
      {std::string(41, 'a'), one, false},
      {"River", one, false},
      {"ri_ver", one, false},
      {"r\xC3\xA9", one, false},
      {"river", {}, false},
      {"river", std::vector<std::string>(65, "/data/a/"), false},
      {"river", std::vector<std::string>(64, "/data/a/"), true},
      {"river", {"/data"}, false},
      {"river", {"/data/"}, false},
      {"river", {"/assets/"}, false},
      {"river", {"/images"}, false},
      {"river", {"/fonts/"}, false},
      {"river", {"/data/a//"}, false},
      {"river", {"/data/../x/"}, false},
      {"river", {"/data/.hidden/"}, false},
      {"river", {"/other/a/"}, false},
      {"river", {"/data/a?b"}, false},
      {"river", {"/data/a/", "/bad"}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(validPortalScope(r.id, r.prefixes), r.valid) << r.id << " " << r.prefixes.size();
}

TEST(encodePath, keepsTheSafeSetAndEncodesEveryOtherByte) {
  struct row {
    std::string_view in, out;
  };
  // "%" is encoded too, so a path that is already encoded would be encoded a second time.
  const row rows[] = {
      {"/data/a b.json", "/data/a%20b.json"},
      {"/100%.txt", "/100%25.txt"},
      {"/-_.~$&+,/:;=@AZaz09", "/-_.~$&+,/:;=@AZaz09"},
      {"/q?x#y\"<>\\'", "/q%3Fx%23y%22%3C%3E%5C%27"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},  // each byte of a UTF-8 character by itself
      {"/\x01\x7F\xFF", "/%01%7F%FF"},
  };
  for (const auto& r : rows) EXPECT_EQ(encodePath(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace vorix
