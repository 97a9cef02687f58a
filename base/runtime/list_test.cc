/*
 * Checks the intrusive list through Item, whose links come first so a link pointer can be cast
 * back to its Item. forward and backward walk from the head until they return to it, giving the
 * values in each direction. The tests cover front insertion, removal and ignored arguments.
 */
#include "base/runtime/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
  listLinks links;  // first field: item and links share an address
  int value;
};

// Stops when the walk wraps back to head, so an empty list gives an empty vector.
std::vector<int> forward(listLinks *head) {
  std::vector<int> out;
  for (listLinks *l = head->forw; l != head; l = l->forw) {
    out.push_back(reinterpret_cast<Item *>(l)->value);
  }
  return out;
}

std::vector<int> backward(listLinks *head) {
  std::vector<int> out;
  for (listLinks *l = head->back; l != head; l = l->back) {
    out.push_back(reinterpret_cast<Item *>(l)->value);
  }
  return out;
}

TEST(List, InsertsAtFrontAndKeepsBothDirectionsConsistent) {
  listLinks head;
  initList_(&head);
  EXPECT_EQ(head.forw, &head);
  EXPECT_EQ(head.back, &head);
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  insList_(&a.links, &head);
  insList_(&b.links, &head);
  insList_(&c.links, &head);
  // Each insert goes right after head, so the last one inserted, 3, comes first.
  EXPECT_EQ(forward(&head), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(backward(&head), (std::vector<int>{1, 2, 3}));
}

TEST(List, RemoveUnlinksButLeavesTheElementsOwnLinks) {
  listLinks head;
  initList_(&head);
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  insList_(&a.links, &head);
  insList_(&b.links, &head);
  insList_(&c.links, &head);
  remList_(&b.links);
  EXPECT_EQ(forward(&head), (std::vector<int>{3, 1}));
  EXPECT_EQ(backward(&head), (std::vector<int>{1, 3}));
  // An iterator standing on b can still step on.
  EXPECT_EQ(b.links.forw, &a.links);
  EXPECT_EQ(b.links.back, &c.links);
}

TEST(List, DegenerateArgumentsAreIgnored) {
  listLinks head;
  initList_(&head);
  initList_(nullptr);
  insList_(nullptr, &head);
  insList_(&head, nullptr);
  insList_(&head, &head);  // same object
  EXPECT_EQ(head.forw, &head);
  EXPECT_EQ(head.back, &head);
  remList_(nullptr);
  remList_(&head);  // empty head links to itself
  EXPECT_EQ(head.forw, &head);
  Item a{{}, 7};
  insList_(&a.links, &head);
  EXPECT_EQ(forward(&head), (std::vector<int>{7}));
}

}  // namespace
