#pragma once
// The latest output of a terminal, for clients that attach later: a ring of fixed capacity in memory mapped
// from the system, so a quiet terminal costs only the pages it wrote and a closed one gives them back.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/memory.h"

namespace hostdeck::api {

class ReplayBuffer {
 public:
  explicit ReplayBuffer(size_t capacity);

  // Appends, dropping the oldest bytes beyond the capacity.
  void append(std::string_view data);
  // The content, oldest first.
  std::string contents() const;
  size_t size() const { return size_; }
  // Set once output had to be dropped from the front; never cleared.
  bool truncated() const { return truncated_; }

 private:
  MappedBlock block_;  // falls back to heap memory when the mapping is refused
  std::string fallback_;
  char* data_;
  size_t capacity_;
  size_t start_ = 0;  // index of the oldest byte
  size_t size_ = 0;
  bool truncated_ = false;
};

}  // namespace hostdeck::api
