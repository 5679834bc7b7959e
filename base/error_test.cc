#include "base/error.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorix {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsKind) {
  error e = wrap(wrap(cancelledError("stopped"), "Incomplete download: "), "Cannot reach it: ");
  EXPECT_TRUE(isCancelled(e));
  EXPECT_EQ(message(e), "Cannot reach it: Incomplete download: stopped");
  EXPECT_FALSE(isCancelled(wrap(failure("x"), "y: ")));
}

TEST(Json, ReadsTheFirstValueAndMatchesKeysWithoutCase) {
  auto v = parseFirst(R"({"Version":"v","n":null} trailing {)");
  ASSERT_TRUE(v);
  ASSERT_NE(member(*v, "version"), nullptr);
  EXPECT_EQ(*member(*v, "version"), "v");
  EXPECT_EQ(member(*v, "n"), nullptr);
  EXPECT_FALSE(parseFirst("{\"a\":"));
  EXPECT_FALSE(asInt64(*parseFirst("1.0")));
  EXPECT_FALSE(asInt64(*parseFirst("9223372036854775808")));
  EXPECT_EQ(asInt64(*parseFirst("-5")), -5);
}

TEST(Json, WritesCompactWithHtmlSensitiveCharactersEscaped) {
  jsonValue v = {{"b", "<a>&\xe2\x80\xa8"}, {"a", nullptr}};
  EXPECT_EQ(writeJson(v), R"({"b":"\u003ca\u003e\u0026\u2028","a":null})");
}

}  // namespace
}  // namespace vorix
