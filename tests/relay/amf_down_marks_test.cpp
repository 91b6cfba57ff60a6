/*
 * Checks that a mark set by mark_down holds for the period given to the constructor, and that
 * mark_up or keep_only ends it sooner.
 */
#include "relay/amf_down_marks.h"

#include <gtest/gtest.h>

namespace {

using amf_application::amf_down_marks;
using namespace std::chrono_literals;

TEST(AmfDownMarks, AMarkLastsItsPeriodOrUntilTheAmfAnswers) {
  amf_down_marks marks(5s);
  const auto start = amf_down_marks::clock::now();
  EXPECT_FALSE(marks.is_down("a", start));
  EXPECT_FALSE(marks.mark_up("a")) << "never marked: not a return";

  marks.mark_down("a", start);
  marks.mark_down("b", start);
  EXPECT_TRUE(marks.is_down("a", start + 4s));
  // The end is exclusive: with 5 s, the mark holds at 4 s and is gone at exactly 5 s.
  EXPECT_FALSE(marks.is_down("a", start + 5s));
  EXPECT_FALSE(marks.is_down("c", start));

  EXPECT_TRUE(marks.mark_up("b")) << "an answer after a mark: back up";
  EXPECT_FALSE(marks.is_down("b", start));
  EXPECT_FALSE(marks.mark_up("b"));

  marks.mark_down("b", start);
  marks.keep_only({"b"});
  EXPECT_FALSE(marks.is_down("a", start));
  EXPECT_TRUE(marks.is_down("b", start));
}

}  // namespace
