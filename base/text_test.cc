#include "base/text.h"

#include <gtest/gtest.h>

namespace vorix {
namespace {

TEST(EscapeNonUtf8, KeepsUtf8AndEscapesEveryOtherByte) {
  struct row {
    std::string in, out;
  };
  for (const auto& r : std::vector<row>{
           {"Cannot download /data/a.txt (404)", "Cannot download /data/a.txt (404)"},
           {"/\xce\xb1\xce\xb2/\xe6\x97\xa5 \xf0\x9f\x97\xba 100%", "/\xce\xb1\xce\xb2/\xe6\x97\xa5 \xf0\x9f\x97\xba 100%"},
           {"/data/\xc0\xae", "/data/%C0%AE"},      // an overlong "."
           {"/\xff\xfe/x", "/%FF%FE/x"},            // bytes that never begin a sequence
           {"/\xed\xa0\x80", "/%ED%A0%80"},         // an encoded surrogate
           {"/\xf4\x90\x80\x80", "/%F4%90%80%80"},  // above U+10FFFF
           {"/\xc3\xa9\xc3", "/\xc3\xa9%C3"},       // a sequence cut short at the end
           {"/\xe6\x97x", "/%E6%97x"},              // cut short by a plain letter
           {"/\x80\xc3\xa9", "/%80\xc3\xa9"},       // a stray continuation byte
       }) {
    EXPECT_EQ(escapeNonUtf8(r.in), r.out) << r.in;
  }
}

}  // namespace
}  // namespace vorix
