/*
 * Maintains the circular list of list.h: initList_ self-links a head, insList_ splices elem
 * between head and its old successor, and remList_ joins elem's neighbours.
 */
#include "base/runtime/list.h"

extern "C" {

void initList_(listLinks *head) {
  if (head == nullptr) return;
  head->back = head;
  head->forw = head;
}

void insList_(listLinks *elem, listLinks *head) {
  if (elem == nullptr || head == nullptr || elem == head) return;
  elem->back = head;
  elem->forw = head->forw;
  head->forw->back = elem;
  head->forw = elem;
}

void remList_(listLinks *elem) {
  if (elem == nullptr || elem->forw == elem) return;
  elem->back->forw = elem->forw;
  elem->forw->back = elem->back;
}

}  // extern "C"
