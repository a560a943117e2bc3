#pragma once
// Giving memory back to the system.
#include <cstddef>

namespace hostdeck {

// Returns the free pages of every malloc arena to the system. glibc keeps freed memory for reuse; after a
// burst (a terminal that printed megabytes, then closed) that would stay resident for the life of the
// process.
void releaseFreedMemory();

// A fixed-size block of memory mapped straight from the system: untouched pages cost nothing resident, and
// freeing it unmaps it at once, whatever malloc's thresholds are.
class MappedBlock {
 public:
  explicit MappedBlock(size_t size);
  ~MappedBlock();
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // False when the system refused the mapping.
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace hostdeck
