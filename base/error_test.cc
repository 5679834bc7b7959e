/*
 * Pins down that wrapping an error prepends text without changing its category or cancelled state,
 * and that the JSON helpers tolerate loose input, refuse inexact integers and write one exact
 * form.
 */
#include "base/error.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorix {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsKind) {
  error e = wrap(wrap(cancelledError("stopped"), "Incomplete download: "), "Cannot reach it: ");
  EXPECT_TRUE(isCancelled(e));
  EXPECT_EQ(message(e), "Cannot reach it: Incomplete download: stopped");
  // Wrapping must not turn an ordinary failure into a cancellation either.
  EXPECT_FALSE(isCancelled(wrap(failure("x"), "y: ")));
}

// The category comes from the system's code, never from its text, and outlives every wrapper.
TEST(Error, TheCategoryOfASystemCodeSurvivesWrapping) {
  struct codeCase {
    int errnum;
    errorCategory category;
  };
  std::vector<codeCase> cases = {{ENOSPC, errorCategory::diskFull},  {EACCES, errorCategory::permission},
                                 {EPERM, errorCategory::permission}, {EROFS, errorCategory::permission},
                                 {EIO, errorCategory::other},        {ENOENT, errorCategory::other}};
#ifdef EDQUOT
  cases.push_back({EDQUOT, errorCategory::diskFull});  // a quota; Windows has no such errno
#endif
  for (codeCase c : cases) {
    error e = wrap(wrap(posixError("write", c.errnum), "Incomplete download: "), "Cannot save it: ");
    // The errno is printed because all cases share this line.
    EXPECT_EQ(e.category, c.category) << c.errnum;
    EXPECT_FALSE(isCancelled(e));
  }
  EXPECT_EQ(wrap(categorized(failure("no route"), errorCategory::offline), "Cannot reach it: ").category,
            errorCategory::offline);
  EXPECT_EQ(failure("anything").category, errorCategory::other);
}

TEST(Json, ReadsTheFirstValueAndMatchesKeysWithoutCase) {
  // The unmatched brace after the object would fail a parse that demanded end of input.
  auto v = parseFirst(R"({"Version":"v","n":null} trailing {)");
  ASSERT_TRUE(v);
  ASSERT_NE(member(*v, "version"), nullptr);
  EXPECT_EQ(*member(*v, "version"), "v");
  // The key exists, but member reports a null value like an absent one.
  EXPECT_EQ(member(*v, "n"), nullptr);
  EXPECT_FALSE(parseFirst("{\"a\":"));
  EXPECT_FALSE(asInt64(*parseFirst("1.0")));
  // 2^63, one above the int64 maximum: it parses as unsigned, so asInt64's range check must refuse
  // it before the cast.
  EXPECT_FALSE(asInt64(*parseFirst("9223372036854775808")));
  EXPECT_EQ(asInt64(*parseFirst("-5")), -5);
}

TEST(Json, WritesCompactWithHtmlSensitiveCharactersEscaped) {
  // The last three bytes are U+2028 in UTF-8 and become one escape; "b" stays before "a" because
  // insertion order is kept.
  jsonValue v = {{"b", "<a>&\xe2\x80\xa8"}, {"a", nullptr}};
  EXPECT_EQ(writeJson(v), R"({"b":"\u003ca\u003e\u0026\u2028","a":null})");
}

}  // namespace
}  // namespace vorix
