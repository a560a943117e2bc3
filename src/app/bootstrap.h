#pragma once
// Everything that must exist before the first request: the data directory, the database, the master key and
// the secret cipher.
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "crypto/cipher.h"
#include "store/store.h"

namespace hostdeck::app {

// "$XDG_CONFIG_HOME/QELMAR-AI", or "~/.config/QELMAR-AI"; empty when neither can be determined.
std::string dataDirectory();
// Creates the directory and its missing parents with owner-only permission.
Status makeDirs(const std::string& dir);

// HOSTDECK_DB when set; else "hostdeck.db" in the data directory (created here); else "hostdeck.db".
std::string DefaultDBPath();
// The database path with its last extension replaced by ".key".
std::string keyFilePath(const std::string& dbPath);
// The directory part of a path ("." for a bare name).
std::string dirOf(const std::string& path);

struct MasterKey {
  std::string key;
  std::string keyFile;
};
// HOSTDECK_MASTER_KEY when set (never written to disk), else the key file beside the database, made with a
// new key on first run. A missing key file is an error instead when the database already holds secrets.
Result<MasterKey> resolveMasterKey(const std::string& dbPath, bool databaseHoldsSecrets = false);

struct Bootstrap {
  std::unique_ptr<store::Store> Store;
  crypto::Manager Crypto;
  std::string KeyFile;
};

// Opens the database, resolves the master key and builds the cipher.
Result<Bootstrap> New(const std::string& dbPath);

}  // namespace hostdeck::app
