// SPDX-License-Identifier: MIT
// Heap allocations counted on one thread, through malloc, calloc and realloc
// interposed in the bench executable (alloc_count.c). The library calls the
// allocator through the dynamic linker, so its allocations land here too.
#ifndef ZQBENCH_ALLOC_COUNT_H
#define ZQBENCH_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the build cannot interpose the allocator (sanitizer builds bring
// their own); the counts are then meaningless.
int zqbench_alloc_counting(void);

// Counting on the calling thread starts and stops; only allocations made by
// that thread in between are counted.
void zqbench_alloc_begin(void);
void zqbench_alloc_end(void);

// Allocations counted so far (all threads' counted stretches together).
unsigned long zqbench_alloc_count(void);

#ifdef __cplusplus
}
#endif

#endif
