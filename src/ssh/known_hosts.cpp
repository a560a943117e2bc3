/*
 * Keeps one host key per address in memory and, given a path, in a known_hosts file. The first
 * call that needs the keys reads the file; later lookups are answered from memory, and changes go
 * to memory first and to the file second. A key that differs from the remembered one waits in a
 * separate map until it is accepted by fingerprint. Each store has one mutex for its maps, and the
 * methods ending in Locked rely on their caller holding it.
 */
#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/base64.h"
#include "base/strings.h"
#include "ssh/tunnel.h"

namespace hostdeck::ssh {

namespace {

constexpr std::string_view kFirstSeen = "first-seen=";

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Hashes the decoded blob, not its base64 text. The 32 bytes of a SHA-256 encode to 44 characters
// ending in one '=', so 43 follow the prefix.
std::string HostKey::fingerprint() const {
  auto blob = base64Decode(base64);
  if (!blob) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob->data(), blob->size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64 = base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

// db:22 becomes db and db:2222 becomes [db]:2222. An address that does not split into host and
// port is returned unchanged.
std::string KnownHosts::hostField(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return addr;
  if (hp->second == 22) return hp->first;
  return "[" + hp->first + "]:" + std::to_string(hp->second);
}

std::optional<std::string> KnownHosts::addrOf(const std::string& field) {
  if (field.empty() || field[0] == '|') return std::nullopt;  // hashed entries are not ours
  if (field[0] == '[') {
    auto hp = splitHostPort(field);
    if (!hp) return std::nullopt;
    return joinHostPort(hp->first, hp->second);
  }
  return joinHostPort(field, 22);
}

// Reads the file once per store, so later edits by others are not seen. loaded_ is set before the
// read: a file that cannot be opened counts as empty and is not tried again.
void KnownHosts::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string hosts, type, blob, comment;
    // A usable line has at least three fields. An opening '@' is a marker such as @cert-authority
    // standing where the host list would be.
    if (!(ls >> hosts >> type >> blob) || hosts[0] == '#' || hosts[0] == '@') continue;
    std::string firstSeen;
    while (ls >> comment) {
      if (comment.starts_with(kFirstSeen)) firstSeen = comment.substr(kFirstSeen.size());
    }
    for (const auto& h : split(hosts, ',')) {
      // emplace leaves an existing entry alone, so when several lines name one address, the first
      // in the file counts. A line for a,b yields two entries with the same key.
      if (auto a = addrOf(h)) keys_.emplace(*a, RememberedKey{*a, HostKey{type, blob}, firstSeen});
    }
  }
}

std::optional<HostKey> KnownHosts::lookup(const std::string& addr) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = keys_.find(addr);
  if (it == keys_.end()) return std::nullopt;
  return it->second.key;
}

// Success also covers an address already known with a different key, as nothing is compared here.
// If the append fails, the error is returned but the key stays in memory.
Status KnownHosts::remember(const std::string& addr, const HostKey& key) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto [it, inserted] = keys_.emplace(addr, RememberedKey{addr, key, utcNow()});
  if (!inserted) return {};
  newlyTrusted_.insert_or_assign(addr, key);
  return appendLocked(it->second);
}

std::optional<HostKey> KnownHosts::takeNewlyTrusted(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = newlyTrusted_.find(addr);
  if (it == newlyTrusted_.end()) return std::nullopt;
  HostKey key = std::move(it->second);
  newlyTrusted_.erase(it);
  return key;
}

Status KnownHosts::appendLocked(const RememberedKey& k) {
  if (path_.empty()) return {};
  // One append of one whole line: concurrent writers never interleave inside a line.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error("known_hosts " + path_ + ": " + std::strerror(errno));
  std::string line = hostField(k.addr) + " " + k.key.type + " " + k.key.base64 + " " +
                     std::string(kFirstSeen) + k.firstSeen + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return Error("known_hosts " + path_ + ": " + std::strerror(err));
  return {};
}

std::vector<RememberedKey> KnownHosts::list() {
  std::lock_guard lk(mu_);
  loadLocked();
  std::vector<RememberedKey> out;
  for (const auto& [addr, k] : keys_) out.push_back(k);
  return out;
}

Status KnownHosts::forget(const std::string& addr) {
  std::lock_guard lk(mu_);
  loadLocked();
  return forgetLocked(addr);
}

// An address missing from keys_ is an error, so the file must be loaded first. The maps are
// cleared before the rewrite, so the address is forgotten in this process even if writing fails.
Status KnownHosts::forgetLocked(const std::string& addr) {
  if (keys_.erase(addr) == 0) return Error("没有记住 " + addr + " 的主机密钥");
  mismatches_.erase(addr);
  newlyTrusted_.erase(addr);
  if (path_.empty()) return {};
  // Every other line as it was; the address dropped from the host lists that name it.
  std::ifstream in(path_);
  std::string line, kept;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string hosts;
    if (!(ls >> hosts) || hosts[0] == '#' || hosts[0] == '@') {
      kept += line + "\n";
      continue;
    }
    std::string others;
    for (const auto& h : split(hosts, ',')) {
      if (addrOf(h) == addr) continue;
      others += (others.empty() ? "" : ",") + h;
    }
    if (others.empty()) continue;
    // Forgetting a:22 turns "a,b ssh-rsa X" into "b ssh-rsa X": only the host list changes, and
    // the rest of the line is copied, comment included.
    kept += others == hosts ? line + "\n" : others + line.substr(line.find(hosts) + hosts.size()) + "\n";
  }
  // The new content is written and synced under a second name, so a failure before the rename
  // leaves the old file in place.
  std::string temp = path_ + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("known_hosts " + temp + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, kept.data(), kept.size());
  int err = errno;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(kept.size()) || !synced || ::rename(temp.c_str(), path_.c_str()) != 0) {
    if (n == static_cast<ssize_t>(kept.size()) && synced) err = errno;
    ::unlink(temp.c_str());
    return Error("known_hosts " + path_ + ": " + std::strerror(err));
  }
  return {};
}

void KnownHosts::noteMismatch(const std::string& addr, const HostKey& key) {
  std::lock_guard lk(mu_);
  mismatches_[addr] = key;
}

std::optional<HostKey> KnownHosts::presented(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = mismatches_.find(addr);
  if (it == mismatches_.end()) return std::nullopt;
  return it->second;
}

Status KnownHosts::trustPresented(const std::string& addr, const std::string& fingerprint) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = mismatches_.find(addr);
  if (it == mismatches_.end()) return Error(addr + " 没有出示过不同的主机密钥");
  // A later mismatch overwrites the stored key, so this makes sure the key being accepted is still
  // the one that was shown.
  if (it->second.fingerprint() != fingerprint) return Error(addr + " 出示的主机密钥已不是确认时的那一个");
  // Copied because forgetLocked erases this mismatch entry, which would leave the iterator
  // dangling.
  HostKey key = it->second;
  if (keys_.contains(addr)) {
    if (auto st = forgetLocked(addr); !st) return st;
  }
  mismatches_.erase(addr);
  auto [k, inserted] = keys_.emplace(addr, RememberedKey{addr, key, utcNow()});
  return appendLocked(k->second);
}

namespace {
std::mutex gDefaultMu;
std::unique_ptr<KnownHosts> gDefault;
}  // namespace

KnownHosts& defaultKnownHosts() {
  std::lock_guard lk(gDefaultMu);
  if (!gDefault) gDefault = std::make_unique<KnownHosts>();
  return *gDefault;
}

// Earlier stores stay in the static list because callers hold plain references to them. Keys they
// learned are not carried over to the new store.
void setDefaultKnownHostsFile(const std::string& path) {
  std::lock_guard lk(gDefaultMu);
  // Replaced once at startup, before any dial; a store handed out earlier stays valid for its holder.
  static std::vector<std::unique_ptr<KnownHosts>> retired;
  if (gDefault) retired.push_back(std::move(gDefault));
  gDefault = std::make_unique<KnownHosts>(path);
}

}  // namespace hostdeck::ssh
