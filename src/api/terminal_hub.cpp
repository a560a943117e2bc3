/*
 * Keeps remote shells running independently of the browsers showing them, fanning their output out
 * to WebSocket clients and replaying recent output to newcomers. The hub maps a key to a terminal,
 * opens it through getOrCreate, and runs one thread that ends idle terminals and returns freed
 * memory. Output enters a terminal through its sink, is pushed to each client, and leaves on a
 * flush or when the previous message has been written. Locks nest in one order: hub, then
 * terminal, then client. Callbacks and shutdowns that go the other way therefore run after the
 * inner lock is released.
 */
#include "api/terminal_hub.h"

#include "base/json.h"
#include "base/memory.h"

namespace hostdeck::api {

using Clock = TermClock;

std::string sanitizeSessionID(std::string_view id) {
  std::string out;
  // Only the first 64 bytes are looked at, and unwanted ones are dropped, not replaced: "a/b c"
  // becomes "abc" and "///" becomes "default". Different ids can therefore end up the same.
  for (char c : id.substr(0, 64)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-';
    if (keep) out += c;
  }
  return out.empty() ? "default" : out;
}

namespace {

std::string errorMessage(const std::string& text) {
  return encodeJSON(Json{{"error", text}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// termClient

termClient::termClient(std::shared_ptr<http::WebSocket> conn, std::function<void()> onProgress)
    : conn_(std::move(conn)), onProgress_(std::move(onProgress)) {}

// The drain callback holds the client weakly because the client owns the connection; a strong
// pointer would tie the two together in a cycle.
void termClient::start(const std::shared_ptr<termClient>& self) {
  std::weak_ptr<termClient> weak = self;
  self_ = weak;
  conn_->setOnDrained([weak] {
    if (auto c = weak.lock()) c->written();
  });
}

void termClient::push(std::string_view data) {
  std::lock_guard lk(mu_);
  if (!closed_) pending_.append(data);
}

void termClient::flush() {
  std::lock_guard lk(mu_);
  flushLocked();
}

void termClient::flushLocked() {
  if (closed_ || inFlight_ > 0 || pending_.empty() || deferred_) return;
  auto now = Clock::now();
  // With 4096 bytes pending 0.5 ms after the last handover, the flush is put off for the remaining
  // 1.5 ms. Ten bytes would go at once, unless a deferred flush is already scheduled; then they
  // leave with it.
  if (pending_.size() >= kSmallPiece && now - inFlightSince_ < kStreamGap) {
    deferred_ = true;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kStreamGap - (now - inFlightSince_));
    conn_->runAfter(wait, [weak = self_] {
      if (auto c = weak.lock()) {
        std::lock_guard lk(c->mu_);
        c->deferred_ = false;
        c->flushLocked();
      }
    });
    return;
  }
  // From here the bytes count as in flight instead of pending, so backlog() does not change until
  // written() runs.
  inFlight_ = pending_.size();
  inFlightSince_ = now;
  std::string msg;
  msg.swap(pending_);
  // Handed over under the lock, so messages reach the socket's queue in the order they were made.
  conn_->sendBinary(std::move(msg));
}

void termClient::written() {
  {
    std::lock_guard lk(mu_);
    inFlight_ = 0;
    flushLocked();
  }
  // Called without mu_: the callback locks the terminal, whose roomLocked takes client locks while
  // holding its own. Calling it under mu_ could deadlock.
  if (onProgress_) onProgress_();
}

size_t termClient::backlog() {
  std::lock_guard lk(mu_);
  return inFlight_ + pending_.size();
}

// Time counts from the handover of the current message. With 200000 bytes in flight and 900000
// pending, the 1048576 limit is passed, so the client is stuck once that message is more than
// `stall` old. With nothing in flight it never is.
bool termClient::stuck(Clock::time_point now, Clock::duration stall) {
  std::lock_guard lk(mu_);
  return inFlight_ > 0 && inFlight_ + pending_.size() >= kMaxBacklog && now - inFlightSince_ > stall;
}

void termClient::sendEnd(const std::string& text, bool dropBacklog) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Set before anything is sent, so later push and flush calls add nothing behind the final text.
  closed_ = true;
  if (!dropBacklog && !pending_.empty()) conn_->sendBinary(std::move(pending_));
  pending_ = std::string();
  conn_->sendText(text);
  conn_->abortAfterSend();
}

void termClient::close() {
  {
    std::lock_guard lk(mu_);
    // After sendEnd this returns early, so a detach that follows does not abort the connection
    // while the final text is still going out.
    if (closed_) return;
    closed_ = true;
    pending_ = std::string();
  }
  conn_->abort();
}

// ---------------------------------------------------------------------------------------------------------------
// persistentTerm

persistentTerm::persistentTerm(terminalHub* hub, std::string key)
    : hub_(hub), key_(std::move(key)), buf_(kReplayBytes), lastSeen_(Clock::now()) {}

persistentTerm::~persistentTerm() {
  shutdown("destroyed");
}

// Needs a terminal already owned by a shared_ptr. The callbacks hold it weakly; once it is gone
// they report every byte as taken and unlimited room, so the channel drains instead of pausing.
ssh::Session::Sink persistentTerm::sink() {
  std::weak_ptr<persistentTerm> weak = weak_from_this();
  return ssh::Session::Sink{[weak](std::string_view d, bool) {
                              auto t = weak.lock();
                              return t ? t->take(d) : d.size();
                            },
                            [weak]() -> size_t {
                              auto t = weak.lock();
                              return t ? t->room() : SIZE_MAX;
                            },
                            [weak] {
                              if (auto t = weak.lock()) t->shutdown("EOF");
                            },
                            [weak] {
                              if (auto t = weak.lock()) t->flushClients();
                            }};
}

// take() only queues, so several chunks taken before this call can leave as one message.
void persistentTerm::flushClients() {
  std::lock_guard lk(mu_);
  for (auto& c : clients_) c->flush();
}

// Storing term_ and reading closed_ under one lock pairs with shutdown, which sets closed_ and
// reads term_ under the same lock. Whichever comes second sees the other's change and closes the
// session.
void persistentTerm::setTerm(std::unique_ptr<ssh::TerminalSession> term) {
  bool lateClose;
  ssh::TerminalSession* t = term.get();
  {
    std::lock_guard lk(mu_);
    term_ = std::move(term);
    ready_ = true;
    lastSeen_ = Clock::now();  // idle time counts from here, not from when opening began
    lateClose = closed_;       // closed while it was being opened
    readyCv_.notify_all();
  }
  if (lateClose) t->Close();
}

void persistentTerm::fail(const Error& why) {
  {
    std::lock_guard lk(mu_);
    // Stored before shutdown wakes the waiters, so they return this error and not the general
    // "ended" message.
    failure_ = why;
  }
  shutdown("open failed");
}

Status persistentTerm::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!readyCv_.wait_for(lk, limit, [&] { return ready_ || closed_; }))
    return Error("ssh: the terminal did not open in time");
  if (failure_) return *failure_;
  if (closed_) return Error(kTerminalEndedMessage);
  return {};
}

bool persistentTerm::roomLocked(std::vector<std::shared_ptr<termClient>>& dropped) {
  // Paused first, then the backlogs: a client that drains meanwhile either shows its smaller backlog here
  // or sees the flag and resumes the channel.
  paused_.store(true);
  auto now = Clock::now();
  bool room = true;
  for (auto it = clients_.begin(); it != clients_.end();) {
    // The limit is checked before a chunk is added, so a backlog may overshoot by one chunk:
    // 1048000 bytes still has room, and 4096 more make 1052096.
    if ((*it)->backlog() < termClient::kMaxBacklog) {
      ++it;
    } else if ((*it)->stuck(now, kStallLimit)) {
      dropped.push_back(*it);
      it = clients_.erase(it);
    } else {
      room = false;
      ++it;
    }
  }
  if (room) paused_.store(false);
  return room;
}

// Both callers have released mu_ by now, and the clients are already out of clients_, so shutdown
// will not send them a second ending.
void persistentTerm::dropStuck(const std::vector<std::shared_ptr<termClient>>& dropped) {
  for (auto& c : dropped) c->sendEnd(errorMessage(kTerminalBacklogMessage), true);
}

size_t persistentTerm::take(std::string_view chunk) {
  std::vector<std::shared_ptr<termClient>> dropped;
  size_t took = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return chunk.size();  // nobody wants it any more
    // A chunk is taken whole or not at all. On 0 neither the replay buffer nor any client has
    // received it, so offering it again repeats nothing.
    if (roomLocked(dropped)) {
      buf_.append(chunk);
      for (auto& c : clients_) c->push(chunk);
      took = chunk.size();
    }
  }
  dropStuck(dropped);
  return took;
}

size_t persistentTerm::room() {
  std::vector<std::shared_ptr<termClient>> dropped;
  bool room;
  {
    std::lock_guard lk(mu_);
    room = closed_ || roomLocked(dropped);
  }
  dropStuck(dropped);
  return room ? SIZE_MAX : 0;
}

void persistentTerm::clientProgress() {
  // The exchange lets one of several draining clients do the resume and spares the others the
  // lock. Another client may still be full; the next roomLocked then pauses again.
  if (!paused_.exchange(false)) return;
  std::lock_guard lk(mu_);
  if (term_) term_->resume();
}

std::shared_ptr<termClient> persistentTerm::attach(std::shared_ptr<http::WebSocket> conn) {
  std::weak_ptr<persistentTerm> weak = weak_from_this();
  auto c = std::make_shared<termClient>(conn, [weak] {
    if (auto t = weak.lock()) t->clientProgress();
  });
  c->start(c);
  std::lock_guard lk(mu_);
  // Checked under the lock that guards the insertion: a client either is in the set shutdown takes
  // over and hears the ending, or is turned away here.
  if (closed_) {
    c->close();
    return nullptr;
  }
  clients_.insert(c);
  lastSeen_ = Clock::now();
  // The replay goes out under the same lock as live output, so nothing is lost or sent twice.
  std::string replay = buf_.contents();
  if (buf_.truncated()) {
    // Start on a clean screen at a line boundary, not inside a line or an escape sequence.
    auto nl = replay.find('\n');
    // "31mred\nls\n" is cut to "ls\n"; without a newline everything is kept. The 7-byte
    // clear-screen prefix is then added and counted, so the page is told 10 bytes.
    replay.erase(0, nl == std::string::npos ? 0 : nl + 1);
    replay.insert(0, "\x1b[2J\x1b[H");
  }
  if (!replay.empty()) {
    // The page is told how many of the bytes that follow are history: the queries in them (device
    // attributes, cursor position, colours, modes) were answered when they were live, and answering them
    // again would type the answers into the shell.
    conn->sendText("{\"type\":\"replay\",\"bytes\":" + std::to_string(replay.size()) + "}");
    c->push(replay);
  }
  // Sent now because a quiet shell may produce no output to trigger a flush.
  c->flush();
  return c;
}

void persistentTerm::detach(const std::shared_ptr<termClient>& c) {
  {
    std::lock_guard lk(mu_);
    // Only a client still registered restarts the idle time; one already dropped as stuck does
    // not.
    if (clients_.erase(c) > 0) lastSeen_ = Clock::now();
  }
  c->close();
  // Its backlog may have been all that held the channel.
  paused_.store(true);
  // Setting the flag just before makes the exchange in clientProgress succeed, so the resume is
  // reached even if no pause was recorded.
  clientProgress();
}

void persistentTerm::write(std::string_view data) {
  ssh::TerminalSession* t;
  {
    std::lock_guard lk(mu_);
    // The raw pointer stays valid after unlocking because term_ is kept until the terminal is
    // destroyed. Input that arrives before setTerm is discarded.
    t = term_.get();
  }
  // Errors are left to the connection, which ends a dead terminal.
  if (t != nullptr) t->writeNoWait(data);
}

void persistentTerm::resize(int rows, int cols) {
  ssh::TerminalSession* t;
  {
    std::lock_guard lk(mu_);
    t = term_.get();
  }
  if (t != nullptr) (void)t->Resize(rows, cols);
}

void persistentTerm::shutdown(const std::string&) {
  std::call_once(closeOnce_, [this] {
    std::set<std::shared_ptr<termClient>> clients;
    ssh::TerminalSession* t;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      clients.swap(clients_);
      t = term_.get();
      readyCv_.notify_all();
    }
    // Closing the terminal closes its dedicated connection; the loop frees it on its own thread.
    if (t != nullptr) t->Close();
    // The replay buffer unmaps itself when the terminal goes; what its clients and messages leave in the
    // heap is given back by the hub shortly after.
    if (auto* hub = hub_.load()) {
      // mu_ must not be held here: remove takes the hub's lock, and reap takes the hub's lock
      // before the terminal's.
      hub->remove(key_, this);
      hub->trimSoon();
    }
    std::string end = errorMessage(kTerminalEndedMessage);
    // The backlog is kept, so the shell's last output arrives before the ending.
    for (auto& c : clients) c->sendEnd(end, false);
  });
}

bool persistentTerm::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t persistentTerm::clientCount() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

// ---------------------------------------------------------------------------------------------------------------
// terminalHub

terminalHub::terminalHub(std::chrono::milliseconds idleTTL, std::chrono::milliseconds reapEvery)
    : idleTTL_(idleTTL), reapEvery_(reapEvery) {
  reaper_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lk(stopMu_);
    auto nextReap = Clock::now() + reapEvery_;
    while (!st.stop_requested()) {
      // If the next reap is 30 s away and a trim is requested at 10 s, the predicate ends the
      // wait, and the next round sleeps until 12 s.
      auto wakeAt = trimAt_ ? std::min(*trimAt_, nextReap) : nextReap;
      // A trim asked for meanwhile may be due before the planned wake-up.
      stopCv_.wait_until(lk, st, wakeAt, [&] { return trimAt_ && *trimAt_ < wakeAt; });
      if (st.stop_requested()) return;
      auto now = Clock::now();
      bool trim = trimAt_ && now >= *trimAt_;
      if (trim) trimAt_.reset();
      // Released for the work below, since reap can reach trimSoon, which locks stopMu_ itself.
      lk.unlock();
      if (now >= nextReap) {
        reap();
        nextReap = now + reapEvery_;
      }
      if (trim) releaseFreedMemory();
      lk.lock();
    }
  });
}

void terminalHub::trimSoon() {
  std::lock_guard lk(stopMu_);
  // A pending trim keeps its time, so terminals ending close together share one.
  if (!trimAt_) trimAt_ = Clock::now() + kTrimDelay;
  stopCv_.notify_all();
}

terminalHub::~terminalHub() {
  // The reaper is joined first, so no reap runs while the sessions are taken away.
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<persistentTerm>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [k, t] : all) {
    // A terminal held elsewhere can outlive the hub and must not call back into it.
    t->hub_ = nullptr;
    t->shutdown("hub closed");
  }
}

Result<std::shared_ptr<persistentTerm>> terminalHub::getOrCreate(const std::string& key,
                                                                 const Creator& create) {
  std::shared_ptr<persistentTerm> t;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end() && !it->second->closed()) {
      t = it->second;
    } else {
      // A closed one is replaced; its own shutdown left (or will leave) a newer entry alone.
      t = std::make_shared<persistentTerm>(this, key);
      // Registered before it is opened, so later callers for the key find it and wait, while
      // create runs without the hub's lock and other keys stay usable.
      sessions_[key] = t;
      mine = true;
    }
  }
  if (!mine) {
    if (auto st = t->waitReady(kJoinLimit); !st) return st.error();
    return t;
  }
  auto term = create(t->sink());
  if (!term) {
    // Through shutdown this also removes the map entry, so the next call for the key tries again.
    t->fail(term.error());
    return term.error();
  }
  t->setTerm(std::move(*term));
  return t;
}

// The result may still be opening or may just have closed; attach returns nullptr for a closed
// one.
std::shared_ptr<persistentTerm> terminalHub::find(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void terminalHub::close(const std::string& key) {
  std::shared_ptr<persistentTerm> t;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    t = it->second;
    // Erased under the lock but shut down after it, because shutdown calls remove, which locks mu_
    // again.
    sessions_.erase(it);
  }
  t->shutdown("closed");
}

void terminalHub::closePrefix(const std::string& prefix) {
  std::vector<std::shared_ptr<persistentTerm>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A plain text match: "srv1" also matches "srv10", and an empty prefix matches every key.
      if (it->first.starts_with(prefix)) {
        ended.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t->shutdown("server removed");
}

void terminalHub::remove(const std::string& key, const persistentTerm* t) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  // The pointer is compared as well, so an old terminal's late shutdown cannot remove its
  // replacement under the same key.
  if (it != sessions_.end() && it->second.get() == t) sessions_.erase(it);
}

size_t terminalHub::size() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void terminalHub::reap() {
  std::vector<std::shared_ptr<persistentTerm>> ended;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      bool drop;
      {
        std::lock_guard tl(it->second->mu_);
        // One still being opened is left to its opener.
        const auto& t = *it->second;
        // With the default times, a terminal is ended by the first pass after 30 minutes without
        // clients, so roughly up to 30 s late.
        drop = t.closed_ || (t.ready_ && t.clients_.empty() && now - t.lastSeen_ > idleTTL_);
      }
      if (drop) {
        ended.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t->shutdown("idle");
}

}  // namespace hostdeck::api
