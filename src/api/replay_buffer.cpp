/*
 * Keeps the newest bytes in a ring, writing and reading in two pieces where the data wraps past
 * the end.
 */
#include "api/replay_buffer.h"

#include <algorithm>
#include <cstring>

namespace hostdeck::api {

ReplayBuffer::ReplayBuffer(size_t capacity) : block_(capacity), capacity_(capacity) {
  if (block_) {
    data_ = block_.data();
  } else {
    fallback_.resize(capacity);
    data_ = fallback_.data();
  }
}

void ReplayBuffer::append(std::string_view data) {
  // Also catches every append at capacity 0, so the modulo below never divides by zero.
  if (data.size() >= capacity_) {
    truncated_ = truncated_ || size_ > 0 || data.size() > capacity_;
    std::memcpy(data_, data.data() + data.size() - capacity_, capacity_);
    start_ = 0;
    size_ = capacity_;
    return;
  }
  // With capacity 8, start 0 and size 6, adding 5 bytes drops 3: start becomes 3, two bytes go to
  // index 6 and three to index 0.
  size_t excess = size_ + data.size() > capacity_ ? size_ + data.size() - capacity_ : 0;
  if (excess > 0) {
    start_ = (start_ + excess) % capacity_;
    size_ -= excess;
    truncated_ = true;
  }
  size_t end = (start_ + size_) % capacity_;
  size_t first = std::min(data.size(), capacity_ - end);
  std::memcpy(data_ + end, data.data(), first);
  std::memcpy(data_, data.data() + first, data.size() - first);
  size_ += data.size();
}

std::string ReplayBuffer::contents() const {
  std::string out;
  out.reserve(size_);
  size_t first = std::min(size_, capacity_ - start_);
  out.append(data_ + start_, first);
  out.append(data_, size_ - first);
  return out;
}

}  // namespace hostdeck::api
