#pragma once
// The server inventory records: groups, servers and proxies.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace hostdeck::store {

struct Group {
  int64_t ID = 0;
  std::string Name;
  std::string CreatedAt;

  OrderedJson toJSON() const;
};

struct Server {
  int64_t ID = 0;
  std::optional<int64_t> GroupID;
  std::optional<int64_t> ProxyID;
  std::optional<int64_t> JumpServerID;  // the saved server this one is reached through
  std::string Name;
  std::string Host;
  int Port = 22;
  std::string Username;
  std::string AuthType = "password";
  std::string PasswordEnc;  // never written to JSON
  std::string KeyEnc;       // never written to JSON
  std::string CreatedAt;
  std::string UpdatedAt;

  OrderedJson toJSON() const;
};

struct Proxy {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  std::string Host;
  int Port = 1080;
  std::string Username;
  std::string PasswordEnc;  // never written to JSON
  std::string CreatedAt;
  std::string UpdatedAt;

  OrderedJson toJSON() const;
};

// ErrNotFound: the store's one error for a missing row; its message is "not found".
inline constexpr const char* kKindNotFound = "store.not_found";
Error ErrNotFound();
// "Matched" means a statement changed at least one row; no match is ErrNotFound.
Status matched(Result<int> changed);

}  // namespace hostdeck::store
