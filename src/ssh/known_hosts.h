#pragma once
// Remembered server host keys, one per address, in OpenSSH's known_hosts format ("[host]:port type base64",
// or "host type base64" for port 22, followed by "first-seen=<UTC time>" in the comment field). A key is
// recorded after the first successful connection and every later connection must present the same one; the
// user may forget one, or trust the different key a server presented, never silently. Safe for concurrent
// dials.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostdeck::ssh {

struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public key blob
  bool operator==(const HostKey&) const = default;
  // "SHA256:" and the unpadded base64 of the blob's SHA-256, as OpenSSH prints it; "" for a blob that is
  // not base64.
  std::string fingerprint() const;
};

struct RememberedKey {
  std::string addr;  // "host:port"
  HostKey key;
  std::string firstSeen;  // "YYYY-MM-DDTHH:MM:SSZ"; empty for a line that does not say
};

class KnownHosts {
 public:
  // Empty path: remembered in memory only.
  explicit KnownHosts(std::string path = {});

  std::optional<HostKey> lookup(const std::string& addr);
  // Records the key unless one is already known for the address (the first one stays).
  Status remember(const std::string& addr, const HostKey& key);
  // A key remember() recorded for the first time, handed out once, so that the terminal the user opens on
  // the address can say which key was trusted on first use.
  std::optional<HostKey> takeNewlyTrusted(const std::string& addr);

  // Every remembered key, by address.
  std::vector<RememberedKey> list();
  // Forgets the address's key: the next connection remembers whatever it is shown. The file is rewritten
  // without it (other lines kept as they are) and replaced in one rename.
  Status forget(const std::string& addr);
  // A server presented `key`, which differs from the remembered one: kept (until the next mismatch of
  // that address) so the user can trust exactly that key.
  void noteMismatch(const std::string& addr, const HostKey& key);
  // The key of the last mismatch of the address, if any.
  std::optional<HostKey> presented(const std::string& addr);
  // Replaces the address's key by the one it last presented, which must have this fingerprint (the one
  // the user was shown); refuses otherwise.
  Status trustPresented(const std::string& addr, const std::string& fingerprint);

  // The known_hosts host field for an address and back.
  static std::string hostField(const std::string& addr);
  static std::optional<std::string> addrOf(const std::string& hostField);

 private:
  void loadLocked();
  Status appendLocked(const RememberedKey& k);
  Status forgetLocked(const std::string& addr);

  std::mutex mu_;
  std::string path_;
  bool loaded_ = false;
  std::map<std::string, RememberedKey> keys_;
  std::map<std::string, HostKey> mismatches_;
  std::map<std::string, HostKey> newlyTrusted_;
};

// The store every dial uses unless told otherwise; setDefaultKnownHostsFile points it at a file.
KnownHosts& defaultKnownHosts();
void setDefaultKnownHostsFile(const std::string& path);

}  // namespace hostdeck::ssh
