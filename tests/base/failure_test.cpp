// Failures as they travel up: sentinels by identity, a found Error shared by every holder.
#include "base/failure.hpp"

#include <gtest/gtest.h>

namespace tablora {
namespace {

TEST(Failure, SentinelsCompareByIdentityThroughWrapping) {
  Failure sentinel = Failure::plain("Tablora CLI credentials not found");
  Failure lookalike = Failure::plain("Tablora CLI credentials not found");
  EXPECT_TRUE(sentinel.wrap("read").wrap("again").is(sentinel));
  EXPECT_FALSE(lookalike.is(sentinel));
  Failure wrapped = Failure::structured({.Code = "invalid_grant", .Message = "no"}).wrap("refresh");
  Failure copy = wrapped;
  copy.findError()->Code = "authentication_required";
  EXPECT_EQ(wrapped.findError()->Code, "authentication_required");
  EXPECT_EQ(wrapped.text(), "refresh: no");
}

}  // namespace
}  // namespace tablora
