#include "ssh/jump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostdeck::ssh {

namespace {

// Input the channel may hold before the pump waits for the jump host's window: enough to keep a fast link
// busy, little enough that a stalled jump host holds no more of it.
constexpr size_t kMaxPending = 1u << 20;
// The socket pair's buffers in each direction.
constexpr int kSocketBuffer = 1 << 20;

}  // namespace

struct JumpStream::State {
  std::shared_ptr<Client> via;
  std::shared_ptr<Session> session;
  std::function<void()> done;
  int local = -1;  // our end of the pair, non-blocking
  int kick = -1;   // eventfd waking the pump
  std::atomic<bool> stop{false};
  std::atomic<bool> wantWrite{false};  // the channel paused on a full socket
  std::atomic<bool> ended{false};      // the channel delivered all it will

  ~State() {
    if (local >= 0) ::close(local);
    if (kick >= 0) ::close(kick);
  }
  void wake() const {
    uint64_t one = 1;
    (void)!::write(kick, &one, sizeof one);
  }

  // On the jump connection's loop: hands the channel's bytes to the socket, as many as it takes now.
  size_t take(std::string_view data) {
    ssize_t n = ::send(local, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return data.size();  // nobody reads any more
    size_t took = n < 0 ? 0 : static_cast<size_t>(n);
    if (took < data.size()) {
      wantWrite = true;
      wake();
    }
    return took;
  }
  void end() {
    ended = true;
    ::shutdown(local, SHUT_WR);  // the connection over it reads its end
    wake();
  }
};

Result<std::pair<int, std::shared_ptr<JumpStream>>> JumpStream::open(const Context& ctx,
                                                                     std::shared_ptr<Client> via,
                                                                     const std::string& host, int port,
                                                                     std::function<void()> done) {
  struct Release {
    std::function<void()>& done;
    bool armed = true;
    ~Release() {
      if (armed && done) done();
    }
  } release{done};
  auto st = std::make_shared<State>();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Error(std::string("jump: socketpair: ") + std::strerror(errno));
  st->local = pair[0];
  struct Far {
    int fd;
    ~Far() {
      if (fd >= 0) ::close(fd);
    }
  } far{pair[1]};
  for (int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  ::fcntl(st->local, F_SETFL, ::fcntl(st->local, F_GETFL) | O_NONBLOCK);
  st->kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->kick < 0) return Error(std::string("jump: eventfd: ") + std::strerror(errno));

  // The sink holds the state weakly: the session it belongs to is held by the state.
  std::weak_ptr<State> weak = st;
  Session::Sink sink{[weak](std::string_view d, bool isStderr) -> size_t {
                       auto self = weak.lock();
                       return self && !isStderr ? self->take(d) : d.size();
                     },
                     nullptr,
                     [weak] {
                       if (auto self = weak.lock()) self->end();
                     },
                     nullptr};
  st->via = std::move(via);
  st->session = st->via->connection()->openForward(std::move(sink), host, port, kWindow);
  auto& s = st->session;
  if (!s->waitUntil(ctx, [&] { return s->openResult.has_value(); })) {
    st->via->closeSession(s);
    return *ctx.err();
  }
  {
    std::lock_guard lk(s->mu);
    if (!s->openResult->ok()) return s->openResult->error();
  }
  std::shared_ptr<JumpStream> stream(new JumpStream(st));
  stream->done_ = std::move(done);
  release.armed = false;
  stream->thread_ = std::thread([p = stream.get()] { p->pump(); });
  return std::pair{std::exchange(far.fd, -1), std::move(stream)};
}

JumpStream::~JumpStream() {
  st_->stop = true;
  st_->wake();
  if (thread_.joinable()) thread_.join();
  finish();
}

void JumpStream::finish() {
  if (finished_.exchange(true)) return;
  st_->via->closeSession(st_->session);
  if (done_) done_();
}

void JumpStream::pump() {
  State& st = *st_;
  std::string buf(64 * 1024, '\0');
  bool reading = true;
  while (!st.stop && (reading || !st.ended)) {
    pollfd p[2] = {{st.kick, POLLIN, 0}, {st.local, 0, 0}};
    if (reading) p[1].events |= POLLIN;
    if (st.wantWrite) p[1].events |= POLLOUT;
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) {
      uint64_t v;
      (void)!::read(st.kick, &v, sizeof v);
    }
    if (st.stop) break;
    if ((p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && st.wantWrite.exchange(false))
      st.via->resumeSession(st.session);
    if (!reading || (p[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    ssize_t n = ::read(st.local, buf.data(), buf.size());
    if (n > 0) {
      // Back-pressure: the jump host's window decides how fast input goes out.
      auto& s = *st.session;
      while (!st.stop && !s.waitFor(std::chrono::milliseconds(50),
                                    [&] { return s.pendingInput.size() < kMaxPending || s.finished; })) {
      }
      st.via->writeSession(st.session, std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0) {
      reading = false;  // the connection over the stream is gone: so is the channel's input
      st.via->sendEOF(st.session);
      st.via->closeSession(st.session);
    } else if (errno != EAGAIN && errno != EINTR) {
      reading = false;
      st.via->closeSession(st.session);
    }
  }
  // The connection over the stream and the channel under it are both gone: the jump connection is free
  // for others now, not only once this stream is dropped.
  if (!st.stop) finish();
}

}  // namespace hostdeck::ssh
