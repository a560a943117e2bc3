#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace hostdeck {

void releaseFreedMemory() {
  ::malloc_trim(0);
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
