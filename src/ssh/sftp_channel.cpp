/*
 * Runs SFTP requests over one SSH channel, many at a time. A caller's thread gives a request an
 * id, enters it in pending_ and sends it; the connection's loop thread feeds incoming bytes to the
 * framer, files replies under their ids and wakes the waiters. A channel comes only from open(),
 * which returns it once the server's VERSION has arrived. File reads and writes are cut into
 * chunks with a window of requests in flight. Once broken_ is set it stays set, and a wait that
 * has no reply returns that error.
 */
#include "ssh/sftp_channel.h"

#include <algorithm>

#include "ssh/errors.h"

namespace hostdeck::ssh {

SftpChannel::SftpChannel(std::shared_ptr<Client> client) : client_(std::move(client)) {}

SftpChannel::~SftpChannel() {
  if (session_) client_->closeSession(session_);
}

Result<std::shared_ptr<SftpChannel>> SftpChannel::open(const std::shared_ptr<Client>& client,
                                                       const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  std::shared_ptr<SftpChannel> ch(new SftpChannel(client));
  // The sink runs on the loop thread; it holds the channel weakly, so dropping the channel ends it.
  std::weak_ptr<SftpChannel> weak = ch;
  Session::Sink sink{[weak](std::string_view d, bool isStderr) -> size_t {
                       auto self = weak.lock();
                       if (self && !isStderr) self->take(d);
                       // Everything counts as taken, including dropped stderr output and bytes for
                       // a channel that is gone, so this sink never pauses the SSH channel.
                       return d.size();
                     },
                     nullptr,
                     [weak] {
                       if (auto self = weak.lock()) self->fail(Error("sftp: the channel was closed"));
                     },
                     nullptr};
  ch->session_ = client->openSession(std::move(sink));
  auto& s = ch->session_;
  if (!s->waitUntil(ctx, [&] { return s->openResult.has_value(); })) return *ctx.err();
  {
    std::lock_guard lk(s->mu);
    if (!s->openResult->ok()) return s->openResult->error();
  }
  client->startSession(s, StartSpec{.subsystem = "sftp", .window = kReceiveWindow});
  if (!s->waitUntil(ctx, [&] { return s->startResult.has_value(); })) return *ctx.err();
  {
    std::lock_guard lk(s->mu);
    if (!s->startResult->ok()) return s->startResult->error();
  }
  client->writeSession(s, sftp::initPacket());
  std::unique_lock lk(ch->mu_);
  uint64_t hook = ctx.onDone([&] {
    std::lock_guard g(ch->mu_);
    ch->cv_.notify_all();
  });
  // INIT has no request id, so its answer is awaited through version_ and not through pending_.
  ch->cv_.wait(lk, [&] { return ch->version_ || ch->broken_ || ctx.done(); });
  lk.unlock();
  ctx.removeOnDone(hook);
  lk.lock();
  if (ch->broken_) return *ch->broken_;
  if (!ch->version_) return *ctx.err();
  if (ch->version_->version < 3)
    return Error("sftp: the server speaks protocol version " + std::to_string(ch->version_->version));
  return ch;
}

size_t SftpChannel::take(std::string_view data) {
  std::lock_guard lk(mu_);
  if (broken_) return data.size();
  framer_.feed(data);
  for (;;) {
    auto body = framer_.next();
    if (!body) {
      // After a bad length the start of the next packet is unknown, so the error is final: later
      // bytes are discarded and waiters fail with it.
      broken_ = body.error();
      break;
    }
    if (!body->has_value()) break;
    auto reply = sftp::parseReply(**body);
    if (!reply) {
      broken_ = reply.error();
      break;
    }
    if (reply->type == sftp::VERSION) {
      version_ = std::move(*reply);
      continue;
    }
    auto it = pending_.find(reply->id);
    if (it != pending_.end()) it->second = std::move(*reply);  // a reply nobody waits for any more is dropped
  }
  cv_.notify_all();
  return data.size();
}

void SftpChannel::fail(const Error& why) {
  std::lock_guard lk(mu_);
  // The first cause is kept, so the closing of the channel does not hide an earlier protocol
  // error.
  if (!broken_) broken_ = why;
  cv_.notify_all();
}

bool SftpChannel::hasExtension(std::string_view name) const {
  std::lock_guard lk(mu_);
  if (!version_) return false;
  for (const auto& [n, data] : version_->extensions) {
    if (n == name) return true;
  }
  return false;
}

std::optional<Error> SftpChannel::broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

uint32_t SftpChannel::submit(const std::function<std::string(uint32_t)>& build) {
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    // The entry must exist before the packet leaves: take() drops a reply whose id is not in
    // pending_, and the wait for it would then last until the context ended or the channel broke.
    pending_.emplace(id, std::nullopt);
  }
  client_->writeSession(session_, build(id));
  return id;
}

Result<sftp::Reply> SftpChannel::wait(const Context& ctx, uint32_t id) {
  uint64_t hook = ctx.onDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    lk.unlock();
    ctx.removeOnDone(hook);
    return Error("sftp: no request " + std::to_string(id) + " is waiting");
  }
  // Other requests may come and go during this sleep; a std::map iterator stays valid until its
  // own element is erased, so each id must have just one waiter.
  cv_.wait(lk, [&] { return it->second.has_value() || broken_ || ctx.done(); });
  std::optional<sftp::Reply> reply = std::move(it->second);
  pending_.erase(it);
  // A reply that has arrived wins over a broken channel or an ended context.
  std::optional<Error> why = reply ? std::nullopt : broken_;
  lk.unlock();
  ctx.removeOnDone(hook);
  if (reply) return std::move(*reply);
  if (why) return *why;
  return *ctx.err();
}

Status SftpChannel::statusOf(const sftp::Reply& r) {
  if (r.type != sftp::STATUS) return Error("sftp: unexpected reply type " + std::to_string(r.type));
  if (r.code == sftp::OK) return {};
  return Error("sftp: " + (r.message.empty() ? sftp::statusText(r.code) : r.message),
               r.code == sftp::NO_SUCH_FILE ? kKindNoSuchFile : "");
}

Result<std::string> SftpChannel::openFile(const Context& ctx, const std::string& path, uint32_t flags,
                                          const sftp::Attrs& attrs) {
  auto r = call(ctx, [&](uint32_t id) { return sftp::openPacket(id, path, flags, attrs); });
  if (!r) return r.error();
  if (r->type == sftp::HANDLE) return std::move(r->data);
  auto st = statusOf(*r);
  // A STATUS of OK brings no handle, so it is an error here too.
  return st ? Error("sftp: no handle for " + path) : st.error();
}

Status SftpChannel::closeHandle(const Context& ctx, const std::string& handle) {
  auto r = call(ctx, [&](uint32_t id) { return sftp::closePacket(id, handle); });
  if (!r) return r.error();
  return statusOf(*r);
}

// Sends chunks until kWindow are in flight, then collects the oldest reply before sending another.
// 100000 bytes make four requests, three of 32768 and one of 1696. The first error stops the
// sending and is the one returned; chunks after the failed one may already have been written.
Status SftpChannel::writeAt(const Context& ctx, const std::string& handle, uint64_t offset,
                            std::string_view data) {
  std::deque<uint32_t> inflight;
  Status first;
  auto collect = [&] {
    auto r = wait(ctx, inflight.front());
    inflight.pop_front();
    Status st = r ? statusOf(*r) : Status(r.error());
    if (!st && first) first = st;
  };
  for (size_t done = 0; done < data.size() && first;) {
    size_t n = std::min<size_t>(kChunk, data.size() - done);
    inflight.push_back(submit(
        [&](uint32_t id) { return sftp::writePacket(id, handle, offset + done, data.substr(done, n)); }));
    done += n;
    if (inflight.size() >= kWindow) collect();
  }
  while (!inflight.empty()) collect();  // every request is answered before the caller reuses the handle
  return first;
}

// Replies are collected in file order, so `out` gets the bytes in sequence even when the server
// answers out of order: a later reply rests in pending_ until its turn.
Status SftpChannel::readAll(const Context& ctx, const std::string& handle, uint64_t offset,
                            const std::function<Status(std::string_view)>& out) {
  struct Req {
    uint32_t id;
    uint64_t offset;
    uint32_t length;
  };
  std::deque<Req> inflight;
  uint64_t next = offset;
  bool eof = false;
  size_t emptyInARow = 0;
  Status first;
  auto issue = [&](uint64_t at, uint32_t len, bool front) {
    Req q{submit([&](uint32_t id) { return sftp::readPacket(id, handle, at, len); }), at, len};
    if (front)
      inflight.push_front(q);
    else
      inflight.push_back(q);
  };
  while (first) {
    while (!eof && inflight.size() < kWindow) {
      issue(next, kChunk, false);
      next += kChunk;
    }
    if (inflight.empty()) break;
    Req q = inflight.front();
    inflight.pop_front();
    auto r = wait(ctx, q.id);
    if (!r) {
      first = r.error();
      break;
    }
    if (r->type == sftp::DATA) {
      // The surplus would overlap the range of the next request and reach `out` twice.
      if (r->data.size() > q.length) {
        first = Error("sftp: the server sent more than was asked for");
        break;
      }
      if (!r->data.empty()) {
        if (auto st = out(r->data); !st) {
          first = st;
          break;
        }
      }
      // A server that answers with nothing again and again would keep the read going for ever.
      emptyInARow = r->data.empty() ? emptyInARow + 1 : 0;
      if (emptyInARow > kMaxEmptyReplies) {
        first = Error("sftp: the server keeps answering the read with no data");
        break;
      }
      // A short read is not the end: ask again for the rest of that piece before anything later.
      if (r->data.size() < q.length && !eof) {
        // If 32768 bytes were asked for at offset 0 and 1000 came, this asks for 31768 at offset
        // 1000 and puts that request in front of the one for offset 32768.
        issue(q.offset + r->data.size(), q.length - static_cast<uint32_t>(r->data.size()), true);
      }
      continue;
    }
    if (r->type == sftp::STATUS && r->code == sftp::END_OF_FILE) {
      eof = true;  // the later requests answer end of file too; collect them
      continue;
    }
    first = statusOf(*r);
    // statusOf() passes a STATUS of OK, but that is no answer to a read, so success becomes an
    // error here.
    if (first) first = Error("sftp: unexpected reply to a read");
  }
  // Collect what is still in flight so its replies do not outlive the call.
  for (auto& q : inflight) (void)wait(ctx, q.id);
  return first;
}

}  // namespace hostdeck::ssh
