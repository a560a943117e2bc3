#pragma once
// The byte stream of one accepted connection, as Beast's synchronous reads and writes see it. Reads can be
// bounded by an absolute deadline (the header read time-out) and by an idle time between two reads (a body
// that stops arriving); both are enforced with poll() before each read, so a silent client costs its own
// thread only until the bound.
#include <poll.h>

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace hostdeck::http {

class ConnStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit ConnStream(boost::asio::ip::tcp::socket& s) : s_(s) {}

  executor_type get_executor() { return s_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return s_; }

  void setReadDeadline(std::optional<Clock::time_point> at) { deadline_ = at; }
  void setReadIdleTimeout(std::optional<Clock::duration> d) { idle_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b, boost::beast::error_code& ec) {
    if (!waitReadable(ec)) return 0;
    return s_.read_some(b, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b) {
    boost::beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b, boost::beast::error_code& ec) {
    return s_.write_some(b, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b) {
    return s_.write_some(b);
  }

 private:
  bool waitReadable(boost::beast::error_code& ec) {
    std::optional<Clock::time_point> until = deadline_;
    if (idle_) {
      auto idleEnd = Clock::now() + *idle_;
      if (!until || idleEnd < *until) until = idleEnd;
    }
    if (!until) return true;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      pollfd p{s_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  boost::asio::ip::tcp::socket& s_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> idle_;
};

}  // namespace hostdeck::http
