#include "api/terminal_hub.h"

#include "base/json.h"

namespace hostdeck::api {

using Clock = std::chrono::steady_clock;

std::string sanitizeSessionID(std::string_view id) {
  std::string out;
  for (char c : id.substr(0, 64)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-';
    if (keep) out += c;
  }
  return out.empty() ? "default" : out;
}

// ---------------------------------------------------------------------------------------------------------------
// termClient

bool termClient::sendData(const std::shared_ptr<const std::string>& chunk) {
  if (closed_) return false;
  if (conn_->queued() >= kMaxQueued) return false;
  conn_->sendBinary(*chunk);
  return true;
}

void termClient::sendEnd(const std::string& text) {
  if (closed_.exchange(true)) return;
  conn_->sendText(text);
  conn_->abortAfterSend();
}

void termClient::close() {
  if (closed_.exchange(true)) return;
  conn_->abort();
}

// ---------------------------------------------------------------------------------------------------------------
// persistentTerm

persistentTerm::persistentTerm(terminalHub* hub, std::string key, std::unique_ptr<ssh::TerminalSession> term)
    : hub_(hub), key_(std::move(key)), term_(std::move(term)), lastSeen_(Clock::now()) {}

persistentTerm::~persistentTerm() {
  shutdown("destroyed");
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void persistentTerm::startReader() {
  // The reader holds only a weak reference, so the terminal can go away while it waits for output.
  std::weak_ptr<persistentTerm> weak = shared_from_this();
  ssh::TerminalSession* term = term_.get();
  reader_ = std::thread([weak, term] {
    char buf[4096];
    for (;;) {
      auto n = term->Read(buf, sizeof buf);
      auto self = weak.lock();
      if (!self) return;
      if (!n || *n == 0) {
        self->shutdown(n ? "EOF" : n.error().message());
        return;
      }
      self->broadcast(std::string_view(buf, *n));
    }
  });
}

void persistentTerm::broadcast(std::string_view chunk) {
  std::vector<std::shared_ptr<termClient>> slow;
  {
    std::lock_guard lk(mu_);
    if (buf_.size() + chunk.size() > kReplayBytes) {
      size_t excess = buf_.size() + chunk.size() - kReplayBytes;
      if (excess >= buf_.size()) {
        buf_.clear();
      } else {
        buf_.erase(0, excess);
      }
      trunc_ = true;
    }
    buf_.append(chunk.substr(chunk.size() > kReplayBytes ? chunk.size() - kReplayBytes : 0));
    auto shared = std::make_shared<const std::string>(chunk);  // one copy for every client
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!(*it)->sendData(shared)) {
        slow.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : slow) c->close();
}

std::shared_ptr<termClient> persistentTerm::attach(std::shared_ptr<http::WebSocket> conn) {
  auto c = std::make_shared<termClient>(conn);
  std::lock_guard lk(mu_);
  if (closed_) {
    c->close();
    return nullptr;
  }
  clients_.insert(c);
  lastSeen_ = Clock::now();
  // The replay goes out under the same lock as live output, so nothing is lost or sent twice.
  std::string replay = buf_;
  if (trunc_) {
    conn->sendBinary("\x1b[2J\x1b[H");
    auto nl = replay.find('\n');
    if (nl != std::string::npos) replay.erase(0, nl + 1);
  }
  if (!replay.empty()) conn->sendBinary(std::move(replay));
  return c;
}

void persistentTerm::detach(const std::shared_ptr<termClient>& c) {
  {
    std::lock_guard lk(mu_);
    if (clients_.erase(c) > 0) lastSeen_ = Clock::now();
  }
  c->close();
}

void persistentTerm::write(std::string_view data) {
  // Errors are left to the reader, which sees a dead terminal.
  std::lock_guard lk(writeMu_);
  (void)term_->Write(data);
}

void persistentTerm::resize(int rows, int cols) {
  (void)term_->Resize(rows, cols);
}

void persistentTerm::shutdown(const std::string&) {
  std::call_once(closeOnce_, [this] {
    term_->Close();
    if (hub_ != nullptr) hub_->remove(key_, this);
    std::set<std::shared_ptr<termClient>> clients;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      clients.swap(clients_);
    }
    std::string end = encodeJSON(Json{{"error", "远程会话已结束"}});
    for (auto& c : clients) c->sendEnd(end);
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
    while (!stopCv_.wait_for(lk, st, reapEvery_, [] { return false; })) {
      if (st.stop_requested()) return;
      lk.unlock();
      reap();
      lk.lock();
    }
  });
}

terminalHub::~terminalHub() {
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<persistentTerm>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [k, t] : all) {
    t->hub_ = nullptr;
    t->shutdown("hub closed");
  }
}

Result<std::shared_ptr<persistentTerm>> terminalHub::getOrCreate(const std::string& key,
                                                                 const Creator& create) {
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (!it->second->closed()) return it->second;
      sessions_.erase(it);
    }
  }
  auto term = create();
  if (!term) return term.error();
  auto t = std::make_shared<persistentTerm>(this, key, std::move(*term));
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      auto existing = it->second;
      t->hub_ = nullptr;  // never stored: its shutdown must not touch the map
      t->term_->Close();
      return existing;
    }
    sessions_[key] = t;
  }
  t->startReader();
  return t;
}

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
    sessions_.erase(it);
  }
  t->shutdown("closed");
}

void terminalHub::closePrefix(const std::string& prefix) {
  std::vector<std::shared_ptr<persistentTerm>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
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
        drop =
            it->second->closed_ || (it->second->clients_.empty() && now - it->second->lastSeen_ > idleTTL_);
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
