#pragma once
// The byte stream to a server behind a jump host, as OpenSSH's ProxyJump makes it: a "direct-tcpip" channel
// opened on the jump host's authenticated connection, served on one end of a socket pair so that libssh can
// run the next SSH connection over the other end as over a TCP socket. A thread of its own carries what
// that connection writes into the channel; the jump connection's loop hands what arrives to the socket, and
// pauses the channel while the socket is full.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"

namespace hostdeck::ssh {

class JumpStream {
 public:
  // Receive window of the channel: a transfer through the jump host keeps as many bytes in flight as the
  // SFTP channel it carries asks for.
  static constexpr uint32_t kWindow = 8u << 20;

  // Opens the channel from `via` to host:port within the context; `done` runs once the stream has ended,
  // when the connection over it has gone or the stream is dropped (a pooled jump connection is given back
  // there), and also when the channel cannot be opened. Answers the descriptor of the stream's far end, which
  // the caller owns, and the stream, which must outlive the connection that runs over it.
  static Result<std::pair<int, std::shared_ptr<JumpStream>>> open(const Context& ctx,
                                                                  std::shared_ptr<Client> via,
                                                                  const std::string& host, int port,
                                                                  std::function<void()> done = {});
  ~JumpStream();
  JumpStream(const JumpStream&) = delete;
  JumpStream& operator=(const JumpStream&) = delete;

 private:
  struct State;
  explicit JumpStream(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void pump();
  // Closes the channel and runs `done_`, once.
  void finish();

  std::shared_ptr<State> st_;
  std::function<void()> done_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace hostdeck::ssh
