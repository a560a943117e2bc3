#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace hostdeck {

void releaseFreedMemory() {
  ::malloc_trim(0);
}

void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  // Every SSH connection and HTTP request has a thread; without a cap each may get an arena of its own,
  // which keeps a few hundred KiB after the thread is gone.
  ::mallopt(M_ARENA_MAX, 4);
}

MappedBlock::MappedBlock(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<char*>(p);
    size_ = size;
  }
}

MappedBlock::~MappedBlock() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace hostdeck
