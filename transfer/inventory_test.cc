/*
 * Checks the inventory parser at three levels: one shard entry, the splitting of a shard's array
 * into raw elements, and the index document as it is fetched and validated. The first two call the
 * parsing functions on literal text, while the index tests go through manifest() with replies the
 * fixture's site serves. Refusals are mostly compared by exact text, so rewording an error or
 * reordering two checks shows up here. Where an input has two faults, the expected text tells
 * which check must run first.
 */
#include "transfer/inventory.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tests/support/test_site.h"

namespace vorix {
namespace {

const std::string fp(64, 'a');
// The outer quotes come from the row that uses it. It must stay below fp, since namespace-scope
// objects in one file are initialized in order of definition.
const std::string fp2 = fp + "\",\"" + fp;  // two fingerprints inside one JSON list

// Rows with two faults fix the order: types, then path, then size and fingerprint count. "%zz"
// with a quoted size gives the entry error, not the escape error, and "/../x" with size -1 and no
// fingerprints gives the path error.
TEST(parseEntry, validatesShapeTypesPathSizeAndFingerprintsInOrder) {
  struct row {
    std::string raw;
    std::string error;  // "" = accepted
    // Defaulted so that refused rows can stop after the error; neither field is compared for them.
    std::string path = "";
    std::int64_t bytes = 0;
  };
  // One fingerprint suits sizes 0 to 4194304. At 4194305 the count is ceil(4194305 / 4194304) = 2,
  // so that size needs fp2 and is refused with F.
  const std::string F = "[\"" + fp + "\"]";
  // A null size reads as 0, yet a null path is refused as a path. 1.0 and 1e0 are refused although
  // their value is whole.
  const row rows[] = {
      {"[\"/data/a.txt\",1," + F + "]", "", "/data/a.txt", 1},
      {" [ \"/data/a%20b+c%25.txt\" , 0 , " + F + " ] ", "", "/data/a b+c%.txt", 0},
      {"[\"/data/%C3%A9%2fx\",1," + F + "]", "", "/data/\xC3\xA9/x", 1},
      {"[\"/data/a\",1,[\"" + std::string(64, 'A') + "\"]]", "", "/data/a", 1},  // capitals pass here
      {"[\"/data/a\",null," + F + "]", "", "/data/a", 0},
      {"[\"/data/a\",4194304," + F + "]", "", "/data/a", 4194304},
      {"[\"/data/a\",4194305,[\"" + fp2 + "\"]]", "", "/data/a", 4194305},
      // shape and types
      {"[\"/data/a\",1]", "Invalid inventory entry"},
      {"[\"/data/a\",1," + F + ",4]", "Invalid inventory entry"},
      {"{\"path\":\"/data/a\"}", "Invalid inventory entry"},
      {"[\"/data/a\",1,", "Invalid inventory entry"},
      {"[1,1," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",\"1\"," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",1.0," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",1e0," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",1,\"" + fp + "\"]", "Invalid inventory entry"},
      {"[\"/data/a\",1,[1]]", "Invalid inventory entry"},
      {"[\"%zz\",\"1\"," + F + "]", "Invalid inventory entry"},  // types before the escape
      // path
      {"[null,1," + F + "]", "Invalid file path"},
      {"[\"/data/%2e%2e/x\",1," + F + "]", "Invalid file path"},
      {"[\"/data/a%5Cb\",1," + F + "]", "Invalid file path"},
      {"[\"/data/a%3Fb\",1," + F + "]", "Invalid file path"},
      {"[\"/data/%zz.txt\",1," + F + "]", "invalid URL escape \"%zz\""},
      {"[\"/data/a%4\",1," + F + "]", "invalid URL escape \"%4\""},
      {"[\"/data/a%\",1," + F + "]", "invalid URL escape \"%\""},
      {"[\"/../x\",-1,[]]", "Invalid file path"},  // the path before the size
      // size and fingerprint count
      {"[\"/data/a\",-1," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",0,[]]", "Invalid inventory entry"},
      {"[\"/data/a\",0,null]", "Invalid inventory entry"},
      {"[\"/data/a\",0,[\"" + fp2 + "\"]]", "Invalid inventory entry"},
      {"[\"/data/a\",4194304,[\"" + fp2 + "\"]]", "Invalid inventory entry"},
      {"[\"/data/a\",4194305," + F + "]", "Invalid inventory entry"},
      {"[\"/data/a\",1,[\"" + std::string(63, 'a') + "\"]]", "Invalid inventory entry"},
      {"[\"/data/a\",1,[\"" + std::string(63, 'a') + "g\"]]", "Invalid inventory entry"},
  };
  for (const auto& r : rows) {
    auto e = parseEntry(r.raw);
    if (r.error.empty()) {
      // ASSERT, because the lines below dereference the result; a failure here ends the test and
      // skips the remaining rows.
      ASSERT_TRUE(e) << r.raw << ": " << message(e.error());
      EXPECT_EQ(e->Path, r.path) << r.raw;
      EXPECT_EQ(e->Bytes, r.bytes) << r.raw;
      // Ties the parser to fingerprintCount: an empty file still has one fingerprint.
      EXPECT_EQ(static_cast<std::int64_t>(e->Hashes.size()), fingerprintCount(r.bytes)) << r.raw;
    } else {
      ASSERT_FALSE(e) << r.raw;
      EXPECT_EQ(message(e.error()), r.error) << r.raw;
    }
  }
}

TEST(arrayElements, givesEachElementsRawTextAfterCheckingTheWholeValue) {
  // The quoted comma, bracket, escaped quote and brace must not end an element, and text after the
  // array is ignored. The argument is a literal, so the returned views stay valid after the call;
  // a temporary string would leave them dangling.
  auto got = arrayElements(" [ [\"a,]\\\"}\" , 1, [2]] ,{\"k\":[3,{}]},null,\"x\" ] trailing");
  ASSERT_TRUE(got) << message(got.error());
  // Spaces inside an element are kept, those around it dropped.
  std::vector<std::string_view> want = {"[\"a,]\\\"}\" , 1, [2]]", "{\"k\":[3,{}]}", "null", "\"x\""};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(arrayElements("[]")->empty());
  EXPECT_TRUE(arrayElements(" [ \n] ")->empty());

  // A syntax error anywhere, even after the elements already seen, fails the whole shard.
  EXPECT_FALSE(arrayElements("[[\"/a\",1,[]],[\"/b\",2,[]"));
  // No value at all is an error, unlike an empty array.
  EXPECT_FALSE(arrayElements(""));
  // Valid JSON of the wrong kind gets a fixed text instead of the parser's.
  auto object = arrayElements("{\"a\":[1]}");
  ASSERT_FALSE(object);
  EXPECT_EQ(message(object.error()), "A download inventory shard is not a JSON array");
}

class manifestTest : public testing::siteFixture {
 protected:
  result<inventory> fetch(const std::string& doc, const std::string& type = "application/json") {
    // The handler holds copies, so it does not depend on fetch's reference parameters. The loops
    // below route the same path repeatedly and rely on the newest document being served.
    route(std::string(inventoryIndexPath), [doc, type](const testing::originRequest&, testing::originConnection& c) {
      c.respond(200, {{"Content-Type", type}}, doc);
    });
    return manifest(d_, *ctx_);
  }
};

TEST_F(manifestTest, acceptsAPublishedIndexAndCapitalHex) {
  siteFile("/data/a.txt", "alpha");
  siteFile("/data/b.txt", "beta");
  // Comes after both files are written, so that the index counts them: 5 + 4 = 9 bytes, in two
  // shards.
  publishInventory(1);
  auto inv = manifest(d_, *ctx_);
  ASSERT_TRUE(inv) << message(inv.error());
  EXPECT_EQ(inv->Schema, 1);
  EXPECT_EQ(inv->Files, 2);
  EXPECT_EQ(inv->Bytes, 9);
  // ASSERT, since the next lines index the second shard.
  ASSERT_EQ(inv->Shards.size(), 2u);
  EXPECT_EQ(inv->Shards[1].URL, "/data/_core/app-offline-1.json");
  EXPECT_EQ(inv->Shards[1].SHA, sha256Hex(testing::readFileText(site() / "data/_core/app-offline-1.json")));

  std::string upper(64, 'A');
  // Also shows that key case does not matter, that text after the document is ignored, and that a
  // shard's name needs no number.
  auto capital = fetch("{\"SCHEMA\":1,\"version\":\"" + upper +
                       "\",\"bytes\":1,\"files\":1,\"shards\":[{\"url\":\"/data/_core/app-offline-x.json\",\"sha256\":\"" +
                       upper + "\"}]} junk");
  ASSERT_TRUE(capital) << message(capital.error());
  // The version keeps its capitals; it is not folded to lower case.
  EXPECT_EQ(capital->Version, upper);
}

TEST_F(manifestTest, refusesIndexesThatBreakARuleWithItsText) {
  // Carries its own quotes, because the helpers below paste their arguments in as raw JSON. That
  // lets a row pass null or a bare 5.
  const std::string v = "\"" + std::string(64, 'a') + "\"";
  auto index = [&](const std::string& schema, const std::string& version, const std::string& bytes, const std::string& files,
                   const std::string& shards) {
    std::string out = "{";
    // An empty schema drops the key entirely, which must be refused just like a wrong number.
    if (!schema.empty()) out += "\"schema\":" + schema + ",";
    return out + "\"version\":" + version + ",\"bytes\":" + bytes + ",\"files\":" + files + ",\"shards\":" + shards + "}";
  };
  auto shard = [&](const std::string& url, const std::string& sha = "") {
    return "[{\"url\":\"" + url + "\",\"sha256\":" + (sha.empty() ? v : sha) + "}]";
  };
  const std::string good = shard("/data/_core/app-offline-0.json");
  struct row {
    std::string doc, error;
  };
  // The 66-digit version shows that the length must be exact, not merely sufficient. The "/../"
  // shard has the right beginning and ending, so it gets the path error instead. The last row puts
  // the bad shard second, so checking only the first would not pass.
  const row rows[] = {
      {index("2", v, "1", "1", good), "Invalid download inventory"},
      {index("", v, "1", "1", good), "Invalid download inventory"},
      {index("1", v, "0", "1", good), "Invalid download inventory"},
      {index("1", v, "1", "0", good), "Invalid download inventory"},
      {index("1", v, "1", "1", "[]"), "Invalid download inventory"},
      {index("1", v, "1", "1", "null"), "Invalid download inventory"},
      {index("1", "\"" + std::string(63, 'a') + "\"", "1", "1", good), "Invalid download inventory"},
      {index("1", "\"" + std::string(66, 'a') + "\"", "1", "1", good), "Invalid download inventory"},
      {index("1", "\"" + std::string(63, 'a') + "g\"", "1", "1", good), "Invalid download inventory"},
      {"null", "Invalid download inventory"},
      {index("1", v, "1", "1", shard("/data/_core/app-offline-0.JSON")), "Invalid inventory shard"},
      {index("1", v, "1", "1", shard("/data/core/app-offline-0.json")), "Invalid inventory shard"},
      {index("1", v, "1", "1", shard("/data/_core/app-offline-0.json", "\"abc\"")), "Invalid inventory shard"},
      {index("1", v, "1", "1", shard("/data/_core/app-offline-/../x.json")), "Invalid file path"},
      {index("1", v, "1", "1",
             "[{\"url\":\"/data/_core/app-offline-0.json\",\"sha256\":" + v + "}," +
                 "{\"url\":\"/data/x.json\",\"sha256\":" + v + "}]"),
       "Invalid inventory shard"},
  };
  for (const auto& r : rows) {
    auto inv = fetch(r.doc);
    ASSERT_FALSE(inv) << r.doc;
    EXPECT_EQ(message(inv.error()), r.error) << r.doc;
  }

  // Decoder failures keep their own words.
  for (const std::string& doc : {index("1.0", v, "1", "1", good), index("1", "5", "1", "1", good),
                                 index("1", v, "\"1\"", "1", good), std::string("{\"schema\":")}) {
    auto inv = fetch(doc);
    ASSERT_FALSE(inv) << doc;
    // Only the difference is checked, as the wording belongs to the decoder.
    EXPECT_NE(message(inv.error()), "Invalid download inventory") << doc;
  }
  // The document itself is acceptable, so the content type alone causes the refusal, with the text
  // remote() builds.
  auto html = fetch(index("1", v, "1", "1", good), "text/html");
  ASSERT_FALSE(html);
  EXPECT_EQ(message(html.error()), "Expected JSON for /data/_core/app-offline-index.json; saved files were kept");
}

}  // namespace
}  // namespace vorix
