/*
 * Checks that lossy_utf8 keeps valid text and turns a stray or cut-off byte into U+FFFD (EF BF
 * BD).
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

TEST(LossyUtf8, ReplacesBadSequences) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("end\xc3"), "end\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessaline::translator
