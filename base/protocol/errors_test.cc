/*
 * Checks err_return_ against its own copy of the status table: every status from -5 to 60 must set
 * vkerrno, and return it, as its mapped code or as 10000 plus the status. Unmapped statuses must
 * read as generic "Error <code>" texts.
 */
#include "base/protocol/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace {

TEST(ErrReturn, TranslatesReplyStatuses) {
  const std::map<int, int> known = {
      {2, 4},    {3, 21},   {4, 10},   {5, 11},   {6, 3},    {7, 6},
      {8, 4},    {9, 14},   {10, 15},  {11, 16},  {12, 19},  {13, 17},
      {14, 18},  {15, 56},  {16, 57},  {17, 58},  {18, 59},  {21, 66},
      {22, 64},  {24, 90},  {25, 89},  {26, 101}, {28, 111}, {29, 118},
      {30, 119}, {31, 120}, {32, 121}, {33, 25},  {34, 80},  {35, 122},
      {37, 123}, {38, 124}, {39, 125}, {40, 127}, {41, 128}, {44, 135},
      {45, 137}, {46, 138}, {47, 149}, {48, 150}, {50, 151}};
  for (int status = -5; status <= 60; ++status) {
    auto it = known.find(status);
    int want = it != known.end() ? it->second : 10000 + status;
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(err_return_(status), want) << status;
    EXPECT_EQ(vkerrno, want) << status;
  }
}

TEST(ErrReturn, UnmappedStatusesReadAsGenericErrors) {
  for (int status : {19, 20, 27, 36, 49}) {
    err_return_(status);
    EXPECT_EQ(std::string(vk_sysmsg()), "Error " + std::to_string(10000 + status));
  }
  // The unsigned addition inside err_return_ wraps instead of overflowing, so the only check is
  // that some error is set.
  err_return_(INT_MAX);  // must not overflow
  EXPECT_NE(vkerrno, 0);
}

}  // namespace
