#pragma once
// Giving memory back to the system.
#include <cstddef>

namespace hostdeck {

// Returns the free pages of every malloc arena to the system. glibc keeps freed memory for reuse; after a
// burst (a terminal that printed megabytes, then closed) that would stay resident for the life of the
// process.
void releaseFreedMemory();

// Fixed malloc thresholds for a long-lived process with bursts of large buffers: blocks of 128 KiB and more
// come straight from the system and go back when freed, and a heap keeps at most 256 KiB free at its end.
// glibc otherwise raises both thresholds after the first large block is freed, and every thread's arena
// then keeps megabytes resident for good. Threads share at most four arenas. Call once at start-up, before
// other threads run.
void tuneAllocator();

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
