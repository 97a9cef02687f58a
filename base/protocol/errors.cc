#include "base/protocol/errors.h"

namespace {

// Reply status of the load information daemon -> vkerrno.
struct StatusCode {
  int status;
  int code;
};
constexpr StatusCode kStatusCodes[] = {
    {2, 4},    {3, 21},   {4, 10},   {5, 11},   {6, 3},    {7, 6},
    {8, 4},    {9, 14},   {10, 15},  {11, 16},  {12, 19},  {13, 17},
    {14, 18},  {15, 56},  {16, 57},  {17, 58},  {18, 59},  {21, 66},
    {22, 64},  {24, 90},  {25, 89},  {26, 101}, {28, 111}, {29, 118},
    {30, 119}, {31, 120}, {32, 121}, {33, 25},  {34, 80},  {35, 122},
    {37, 123}, {38, 124}, {39, 125}, {40, 127}, {41, 128}, {44, 135},
    {45, 137}, {46, 138}, {47, 149}, {48, 150}, {50, 151},
};

// Statuses without a code of their own are passed on above the table.
constexpr int kUnmappedBase = 10000;

}  // namespace

extern "C" int err_return_(int status) {
  for (const StatusCode &m : kStatusCodes) {
    if (m.status == status) {
      vkerrno = m.code;
      return vkerrno;
    }
  }
  // Wrapping (not overflowing) keeps a hostile status from the wire defined.
  vkerrno = static_cast<int>(static_cast<unsigned int>(kUnmappedBase) +
                             static_cast<unsigned int>(status));
  return vkerrno;
}
