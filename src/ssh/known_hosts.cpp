#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/strings.h"
#include "ssh/tunnel.h"

namespace hostdeck::ssh {

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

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

void KnownHosts::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string hosts, type, blob;
    if (!(ls >> hosts >> type >> blob) || hosts[0] == '#' || hosts[0] == '@') continue;
    for (const auto& h : split(hosts, ',')) {
      if (auto a = addrOf(h)) keys_.emplace(*a, HostKey{type, blob});
    }
  }
}

std::optional<HostKey> KnownHosts::lookup(const std::string& addr) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = keys_.find(addr);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

Status KnownHosts::remember(const std::string& addr, const HostKey& key) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (!keys_.emplace(addr, key).second) return {};
  if (path_.empty()) return {};
  // One append of one whole line: concurrent writers never interleave inside a line.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error("known_hosts " + path_ + ": " + std::strerror(errno));
  std::string line = hostField(addr) + " " + key.type + " " + key.base64 + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return Error("known_hosts " + path_ + ": " + std::strerror(err));
  return {};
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

void setDefaultKnownHostsFile(const std::string& path) {
  std::lock_guard lk(gDefaultMu);
  // Replaced once at startup, before any dial; a store handed out earlier stays valid for its holder.
  static std::vector<std::unique_ptr<KnownHosts>> retired;
  if (gDefault) retired.push_back(std::move(gDefault));
  gDefault = std::make_unique<KnownHosts>(path);
}

}  // namespace hostdeck::ssh
