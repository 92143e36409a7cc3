// SPDX-License-Identifier: MIT
// Allocation counter: malloc, calloc and realloc defined in the executable
// take precedence over libc's for every object of the process, including
// libzqlib.so. Each forwards to glibc's own entry point and counts the call
// while the calling thread has counting switched on. free forwards only.
#include "alloc_count.h"

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQBENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQBENCH_SANITIZED 1
#endif
#endif

#if defined(ZQBENCH_SANITIZED)

int zqbench_alloc_counting(void) {
  return 0;
}
void zqbench_alloc_begin(void) {}
void zqbench_alloc_end(void) {}
unsigned long zqbench_alloc_count(void) {
  return 0;
}

#else

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *old, size_t size);
extern void __libc_free(void *memory);

// Local to the executable, zero-initialised: reading it needs no allocation
// and no lazy set-up, so it is safe inside the allocator.
static __thread int counting;
static unsigned long counted;

int zqbench_alloc_counting(void) {
  return 1;
}
void zqbench_alloc_begin(void) {
  counting = 1;
}
void zqbench_alloc_end(void) {
  counting = 0;
}
unsigned long zqbench_alloc_count(void) {
  return __atomic_load_n(&counted, __ATOMIC_RELAXED);
}

static void note(void) {
  if (counting) {
    __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
  }
}

void *malloc(size_t size) {
  note();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  note();
  return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size) {
  note();
  return __libc_realloc(old, size);
}

void free(void *memory) {
  __libc_free(memory);
}

#endif
