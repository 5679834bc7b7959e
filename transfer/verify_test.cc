/*
 * Checks verify against in-memory readers and saveVerified against a scripted origin, by error
 * text, bytes passed on and files left on disk. Test content is generated from a size and a seed,
 * and its fingerprints are computed block by block, so a test can pair a body with fingerprints
 * that fit it or spoil one of them. The save tests place copies in the store, the installed
 * frontend or the previous one, choose what the origin answers, then save. Afterwards they look at
 * which copy changed, how many requests were made or whether a temporary remains.
 */
#include "transfer/verify.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "store/paths.h"
#include "tests/support/test_site.h"
#include "transfer/inventory.h"

namespace vorix {
namespace {

using testing::originConnection;
using testing::originRequest;
// The expected byte counts rest on verify cutting the stream at this same size, 4 MiB; with
// another size there, rows such as "second block differs" would expect the wrong totals.
constexpr std::size_t block = 4194304;

// The same size and seed give the same bytes, so content can be made again instead of kept, and
// another seed gives content that fails against the first one's fingerprints. The arithmetic is
// unsigned and wraps at 32 bits, which is well defined.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, so the byte comes from bits 16
    // to 23. With seed 1 the first x is 1103527590, and its byte is 198.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::vector<std::string> blockHashes(const std::string& content) {
  std::vector<std::string> out;
  // The second condition lets empty content through once, giving it one fingerprint, that of no
  // bytes. Otherwise the last block may be short: 2 * block + 1 bytes give starts at 0, block and
  // 2 * block, so three fingerprints, the last over a single byte.
  for (std::size_t at = 0; at < content.size() || out.empty(); at += block)
    out.push_back(sha256Hex(std::string_view(content).substr(at, block)));
  return out;
}

// Serves bytes, counting the reads.
byteReader fromString(const std::string& bytes, int* reads = nullptr) {
  // Copies of the reader share this position, so they continue one stream instead of each starting
  // over. The bytes are held by reference and must outlive the reader; a temporary string lasts
  // just for the full expression that uses it.
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, at, reads](char* buf, std::size_t size) -> result<std::size_t> {
    if (reads) ++*reads;
    std::size_t n = std::min(size, bytes.size() - *at);
    std::copy_n(bytes.data() + *at, n, buf);
    *at += n;
    return n;
  };
}

TEST(verify, readsBlockByBlockAndNamesEachFailure) {
  const std::string twoAndABit = pattern(2 * block + 1);
  const std::string oneBlock = pattern(block, 2);
  auto hashes = blockHashes(twoAndABit);
  auto upper = blockHashes("abc");
  for (auto& c : upper[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto malformedThird = hashes;
  // Of the usual length but not hexadecimal, so it fails as a malformed fingerprint rather than as
  // a mismatch.
  malformedThird[2] = std::string(64, 'z');
  auto wrongSecond = hashes;
  // A well-formed fingerprint of the wrong block, so the failure has to come from comparing
  // content.
  wrongSecond[1] = hashes[0];

  struct row {
    std::string name, body;
    std::int64_t size;
    std::vector<std::string> hashes;
    std::string error;  // "" = verified
    std::size_t sunk;   // bytes the sink received
  };
  const row rows[] = {
      {"empty file", "", 0, blockHashes(""), "", 0},
      {"empty file, one byte sent", "x", 0, blockHashes(""), "File size changed; the previous copy was kept", 0},
      {"one full block", oneBlock, block, blockHashes(oneBlock), "", block},
      {"two blocks and a byte", twoAndABit, 2 * block + 1, hashes, "", 2 * block + 1},
      {"short by one byte", oneBlock.substr(0, block - 1), block, blockHashes(oneBlock),
       "Incomplete download: unexpected EOF", 0},
      // The last block's single byte never came: no byte of that block arrived.
      {"short by the last block", twoAndABit.substr(0, 2 * block), 2 * block + 1, hashes, "Incomplete download: EOF",
       2 * block},
      {"empty body", "", 5, blockHashes("abcde"), "Incomplete download: EOF", 0},
      {"one byte too long", "abcdef", 5, blockHashes("abcde"), "File size changed; the previous copy was kept", 5},
      {"capital fingerprint", "abc", 3, upper, "File verification failed; the previous copy was kept", 0},
      {"second block differs", twoAndABit, 2 * block + 1, wrongSecond, "File verification failed; the previous copy was kept",
       block},
      {"malformed third fingerprint", twoAndABit, 2 * block + 1, malformedThird, "Invalid file fingerprint", 2 * block},
      {"negative size", "", -1, blockHashes(""), "Invalid file fingerprint", 0},
      {"one fingerprint too many", oneBlock, block, {hashes[0], hashes[0]}, "Invalid file fingerprint", 0},
  };
  for (const auto& r : rows) {
    std::size_t sunk = 0;
    int reads = 0;
    // The sink total shows that a block is handed on after it has been checked: with a wrong
    // second fingerprint exactly one block arrives, and with a malformed third one exactly two.
    auto got = verify(fromString(r.body, &reads), r.size, r.hashes, [&](const char*, std::size_t n) -> result<void> {
      sunk += n;
      return {};
    });
    EXPECT_EQ(got ? "" : message(got.error()), r.error) << r.name;
    EXPECT_EQ(sunk, r.sunk) << r.name;
    // Both rows are refused from the size and the number of fingerprints alone, so the reader must
    // not be touched. The malformed third fingerprint is not among them, since two blocks pass
    // before it matters.
    if (r.name == "negative size" || r.name == "one fingerprint too many") {
      EXPECT_EQ(reads, 0) << r.name;
    }
  }
}

TEST(verify, aCancelledReadStaysACancellation) {
  auto stopped = [](char*, std::size_t) -> result<std::size_t> { return fail(cancellation()); };
  auto got = verify(stopped, 10, blockHashes("0123456789"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(isCancelled(got.error()));
  // The prefix is added to the text while the error keeps its kind, so callers can still tell a
  // cancel from a broken download.
  EXPECT_TRUE(message(got.error()).starts_with("Incomplete download: ")) << message(got.error());

  auto failingSink = verify(fromString(std::string("abc")), 3, blockHashes("abc"),
                            [](const char*, std::size_t) -> result<void> { return fail("disk full"); });
  ASSERT_FALSE(failingSink);
  EXPECT_EQ(message(failingSink.error()), "disk full");
}

class saveVerifiedTest : public testing::siteFixture {
 protected:
  const std::string path_ = "/data/book/chapter one.txt";
  const std::string good_ = pattern(block + 1000, 7);

  // Size and fingerprints describe good_ whatever the origin serves, so a handler that sends other
  // content makes the save fail its check.
  result<void> save() { return saveVerified(d_, *ctx_, path_, static_cast<std::int64_t>(good_.size()), blockHashes(good_)); }

  void expectNoTemporaries(const std::filesystem::path& folder) {
    for (const auto& name : testing::filesUnder(folder)) EXPECT_EQ(name.find(".verified-"), std::string::npos) << name;
  }
};

TEST(partialName, isFixedByTheEntryAndOutOfReachOfRequests) {
  const std::vector<std::string> hashes = {std::string(64, 'a'), std::string(64, 'b')};
  const std::string name = partialName("/data/map/atlas.pmtiles", 5000000, hashes);
  EXPECT_EQ(name, partialName("/data/map/atlas.pmtiles", 5000000, hashes));
  EXPECT_TRUE(name.starts_with(".partial-"));
  EXPECT_EQ(name.size(), 9u + 64u);
  EXPECT_FALSE(safePath("/data/map/" + name)) << "a request could reach it";
  // A changed entry (path, size or any fingerprint) never finds the old one.
  EXPECT_NE(name, partialName("/data/map/atlas2.pmtiles", 5000000, hashes));
  EXPECT_NE(name, partialName("/data/map/atlas.pmtiles", 5000001, hashes));
  EXPECT_NE(name, partialName("/data/map/atlas.pmtiles", 5000000, {std::string(64, 'a'), std::string(64, 'c')}));
}

TEST_F(saveVerifiedTest, keepsALocalCopyThatVerifiesWithoutAnyRequest) {
  siteFile(path_, good_);
  testing::writeFile(stored(path_), good_);
  ASSERT_TRUE(save());
  std::filesystem::remove(stored(path_));
  // substr(1) drops the leading slash; appending an absolute path would discard root() and write
  // outside the test folder.
  testing::writeFile(root() / "frontend.previous" / path_.substr(1), good_);  // the previous frontend counts too
  ASSERT_TRUE(save());
  EXPECT_EQ(origin_.requests(), 0);
  EXPECT_FALSE(vorix::exists(stored(path_)));
}

TEST_F(saveVerifiedTest, replacesADamagedCopyWhereItLies) {
  siteFile(path_, good_);
  // In the installed frontend: replaced there, nothing goes to the content store.
  testing::writeFile(installed(path_), "damaged");
  ASSERT_TRUE(save());
  EXPECT_EQ(testing::readFileText(installed(path_)), good_);
  EXPECT_FALSE(vorix::exists(stored(path_)));

  // In the content store: replaced there.
  std::filesystem::remove(installed(path_));
  testing::writeFile(stored(path_), good_.substr(1));
  ASSERT_TRUE(save());
  EXPECT_EQ(testing::readFileText(stored(path_)), good_);
  EXPECT_FALSE(vorix::exists(installed(path_)));

  // Only in the previous frontend and damaged: that copy stays, the download goes to the store.
  std::filesystem::remove(stored(path_));
  auto previous = root() / "frontend.previous" / path_.substr(1);
  testing::writeFile(previous, "old");
  ASSERT_TRUE(save());
  EXPECT_EQ(testing::readFileText(previous), "old");
  EXPECT_EQ(testing::readFileText(stored(path_)), good_);
  // One request for each of the three saves, counted under the encoded path.
  EXPECT_EQ(requests("/data/book/chapter%20one.txt"), 3);
  expectNoTemporaries(root());
}

TEST_F(saveVerifiedTest, aFailedDownloadLeavesTheOldFileAndNoTemporary) {
  struct row {
    std::string name;
    testing::originHandler serve;
    std::string error;
  };
  const std::string good = good_;
  const row rows[] = {
      {"breaks off half-way",
       [good](const originRequest&, originConnection& c) {
         // The head promises the whole length and half of it follows, so the close counts as a
         // break and not as the end of the file.
         c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(good.size())}});
         c.sendRaw(std::string_view(good).substr(0, good.size() / 2));
         c.close();
       },
       "Incomplete download: Cannot reach Sollaran Vorix. Saved files remain available: "},
      {"other bytes", [good](const originRequest&, originConnection& c) { c.respond(200, pattern(good.size(), 9)); },
       "File verification failed; the previous copy was kept"},
      {"not found", [](const originRequest&, originConnection& c) { c.respond(404, "gone"); },
       "Cannot download /data/book/chapter one.txt (404); saved files were kept"},
  };
  // Written once before the loop: each row also relies on the earlier failures having left it in
  // place.
  testing::writeFile(stored(path_), "the old copy");
  for (const auto& r : rows) {
    route(path_, r.serve);
    auto got = save();
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(message(got.error()).starts_with(r.error)) << r.name << ": " << message(got.error());
    EXPECT_FALSE(isCancelled(got.error())) << r.name;
    EXPECT_EQ(testing::readFileText(stored(path_)), "the old copy") << r.name;
    expectNoTemporaries(root());
  }
}

// A file of one block makes its folder and temporary before the request; what it reports must
// still be what went wrong first in the order of a save: the request, then the store.
TEST_F(saveVerifiedTest, aSmallSaveReportsTheRequestFirstAndLeavesNoTemporary) {
  const std::string small = "one small page";
  auto saveSmall = [&] {
    return saveVerified(d_, *ctx_, path_, static_cast<std::int64_t>(small.size()), blockHashes(small));
  };
  auto serveGood = [small](const originRequest&, originConnection& c) { c.respond(200, small); };
  auto notFound = [](const originRequest&, originConnection& c) { c.respond(404, "gone"); };
  const std::string missing = "Cannot download /data/book/chapter one.txt (404); saved files were kept";
  const auto folder = stored(path_).parent_path();

  // The store cannot take the file (a plain file where its folder goes): the request's failure
  // still comes first, and after a good response the store's own failure is reported.
  std::filesystem::create_directories(folder.parent_path());
  // With a plain file at this path the folder cannot be created, so the store fails on each save
  // until it is removed.
  testing::writeFile(folder, "not a folder");
  route(path_, notFound);
  auto got = saveSmall();
  ASSERT_FALSE(got);
  EXPECT_EQ(message(got.error()), missing);
  route(path_, serveGood);
  got = saveSmall();
  ASSERT_FALSE(got);
  EXPECT_NE(message(got.error()).find(folder.filename().string()), std::string::npos) << message(got.error());
  EXPECT_FALSE(isCancelled(got.error()));

  std::filesystem::remove(folder);
  route(path_, notFound);
  got = saveSmall();
  ASSERT_FALSE(got);
  EXPECT_EQ(message(got.error()), missing);
  expectNoTemporaries(root());
  route(path_, serveGood);
  ASSERT_TRUE(saveSmall());
  EXPECT_EQ(testing::readFileText(stored(path_)), small);
  expectNoTemporaries(root());
}

TEST_F(saveVerifiedTest, aLargeSaveWhoseWriterThreadCannotStartStillSavesTheWholeFile) {
  siteFile(path_, good_);
  failNextBlockWriterStart();
  ASSERT_TRUE(save());
  EXPECT_EQ(testing::readFileText(stored(path_)), good_);
  expectNoTemporaries(root());
}

TEST_F(saveVerifiedTest, aCancelDuringTheDownloadStaysACancellation) {
  testing::writeFile(installed(path_), "the old copy");
  route(path_, [this](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(good_.size())}});
    // One whole block and ten bytes of the second have been sent when the cancel comes, so it
    // falls in the middle of the body.
    c.sendRaw(std::string_view(good_).substr(0, block + 10));
    cancel(*ctx_);
    // Holding the connection open lets the cancel, not a closed connection, end the save.
    c.sleep(std::chrono::seconds(5));
  });
  auto got = save();
  ASSERT_FALSE(got);
  EXPECT_TRUE(isCancelled(got.error())) << message(got.error());
  EXPECT_EQ(testing::readFileText(installed(path_)), "the old copy");
  expectNoTemporaries(root());
}

}  // namespace
}  // namespace vorix
