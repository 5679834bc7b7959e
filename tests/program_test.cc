// The real program: the status it starts with, the offer to resume, and "quit" ending it.
#include <gtest/gtest.h>

#include "tests/e2e.h"

namespace vorix::testing {
namespace {

TEST(Program, StartsWithTheStoredStateAndEndsOnQuit) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  // A transfer.json already on disk is what makes the start report phase "paused" with canResume
  // true; its mode and portalId come back unchanged in the record checked below.
  writeFile(root / "transfer.json", "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
  writeFile(root / "full-edition.json", "{}");
  // Written b before a, while the record must list "a" before "b", so the order of creation must
  // not show through.
  writeFile(root / "portal-b.json", "{}");
  writeFile(root / "portal-a.json", "{}");
  auto p = startOn(root, dir.path());
  const std::string token = controlToken(p->port());
  ASSERT_EQ(token.size(), 64u);
  const std::string auth = "X-Vorix-Token: " + token + "\r\n";

  auto status = get(p->port(), "/_vorix/desktop", auth);
  ASSERT_EQ(status.res.result_int(), 200) << status.res.body();
  // The drive's free bytes end the record and change under the test; every key before them is fixed.
  const std::string& record = status.res.body();
  // The key text is 13 characters long with its comma, quotes and colon, which is why the number
  // is read from freeAt + 13.
  const std::size_t freeAt = record.find(",\"freeBytes\":");
  ASSERT_NE(freeAt, std::string::npos) << record;
  EXPECT_GT(std::stoll(record.substr(freeAt + 13)), 0) << record;
  EXPECT_TRUE(record.ends_with("}\n")) << record;
  // Cutting at freeAt also drops the closing brace, so "}\n" is added back to compare a whole
  // record.
  EXPECT_EQ(record.substr(0, freeAt) + "}\n",
            "{\"installed\":true,\"supported\":true,\"phase\":\"paused\",\"message\":\"An earlier download can be resumed. "
            "Files already saved are kept.\",\"error\":\"\",\"busy\":false,\"canResume\":true,\"fullReady\":true,"
            "\"portalReady\":{\"a\":true,\"b\":true},\"mode\":\"full\",\"portalId\":\"\",\"reloadReady\":false,"
            "\"totalBytes\":0,\"completedBytes\":0,\"totalFiles\":0,\"completedFiles\":0,\"storageLocation\":\"" +
                root.string() + "\",\"persistence\":\"disk\",\"savingBytes\":0,\"readerPaused\":false,\"errorKind\":\"\"}\n");

  auto quit = controlAction(p->port(), token, "quit");
  ASSERT_TRUE(quit.ok) << quit.error;
  EXPECT_EQ(quit.res.result_int(), 200);
  EXPECT_EQ(p->wait(std::chrono::seconds(10)), 0) << p->err();
  // Quitting must leave the transfer record in place, or the next start would have nothing to
  // resume.
  EXPECT_TRUE(std::filesystem::exists(root / "transfer.json"));
}

}  // namespace
}  // namespace vorix::testing
