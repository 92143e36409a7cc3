// SPDX-License-Identifier: MIT
/*
 * Preloaded into i386 programs that run under user-mode emulation (see
 * scripts/lib/i386.sh). The emulator takes MAP_FIXED_NOREPLACE ("map
 * here or fail") as a mere hint and places the mapping elsewhere; Wine's
 * 32-bit loader relies on the failure. This turns a mapping placed
 * elsewhere back into EEXIST, as the kernel would answer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, long long off) {
  void *p;
  if (off & 0xfff) { /* as the kernel: offsets are whole pages */
    errno = EINVAL;
    return MAP_FAILED;
  }
  p = (void *)syscall(SYS_mmap2, addr, len, prot, flags, fd, (unsigned long)(off >> 12));
  if (p != MAP_FAILED && (flags & MAP_FIXED_NOREPLACE) && p != addr) {
    syscall(SYS_munmap, p, len);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return p;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, long off) {
  return mmap64(addr, len, prot, flags, fd, off);
}
