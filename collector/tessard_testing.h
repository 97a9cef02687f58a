#ifndef TESSARD_TESTING_H
#define TESSARD_TESTING_H

/* Entry points of the collector for tests and benchmarks only. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A refresh statement is sent once it holds this many characters before
 * the next row (49152). Benchmarks change it to compare statement sizes;
 * the program never does. */
extern size_t refresh_flush_at;

#ifdef __cplusplus
}
#endif

#endif
