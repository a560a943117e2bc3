#pragma once
// Remembered server host keys, one per address, in OpenSSH's known_hosts format ("[host]:port type base64",
// or "host type base64" for port 22). A key is recorded after the first successful connection and every
// later connection must present the same one. Safe for concurrent dials.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace hostdeck::ssh {

struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public key blob
  bool operator==(const HostKey&) const = default;
};

class KnownHosts {
 public:
  // Empty path: remembered in memory only.
  explicit KnownHosts(std::string path = {});

  std::optional<HostKey> lookup(const std::string& addr);
  // Records the key unless one is already known for the address (the first one stays).
  Status remember(const std::string& addr, const HostKey& key);

  // The known_hosts host field for an address and back.
  static std::string hostField(const std::string& addr);
  static std::optional<std::string> addrOf(const std::string& hostField);

 private:
  void loadLocked();

  std::mutex mu_;
  std::string path_;
  bool loaded_ = false;
  std::map<std::string, HostKey> keys_;
};

// The store every dial uses unless told otherwise; setDefaultKnownHostsFile points it at a file.
KnownHosts& defaultKnownHosts();
void setDefaultKnownHostsFile(const std::string& path);

}  // namespace hostdeck::ssh
