#ifndef VEK_BASE_RUNTIME_LIST_H
#define VEK_BASE_RUNTIME_LIST_H

/* Intrusive circular doubly linked list.
 *
 * A list head is a listLinks whose two links point to itself when the list is
 * empty. A member embeds a listLinks as its FIRST field, so a pointer to the
 * member and a pointer to its links are the same address and may be cast to
 * each other. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct listLinks {
  struct listLinks *back; /* predecessor */
  struct listLinks *forw; /* successor */
} listLinks;

/* Makes head an empty list. A null head is ignored. */
void initList_(listLinks *head);

/* Inserts elem directly after head, i.e. at the front of the list. Ignored
 * when either pointer is null or both name the same object. */
void insList_(listLinks *elem, listLinks *head);

/* Unlinks elem from its list by joining its neighbours. Ignored for a null
 * elem or one that links to itself (an empty head). elem's own links are left
 * as they were, so an iterator holding elem can still step from it. */
void remList_(listLinks *elem);

#ifdef __cplusplus
}
#endif

#endif
