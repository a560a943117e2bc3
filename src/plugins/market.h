#pragma once
// The plugin market's rules, apart from the network: market versions, the path pieces a package or a
// submission may hold, the market index with its entries, installing a downloaded package into the
// repository (staged, and an update restored on failure), and packing a plugin for submission.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/repo.h"

namespace hostdeck::plugins {

// Limits of the market's downloads and packages.
inline constexpr size_t kMaxIndexBytes = 2 << 20;
inline constexpr size_t kMaxPackageBytes = 32 << 20;
inline constexpr size_t kMaxPackageEntries = 1024;

// A market version: at most 128 bytes, no leading "v", exactly major.minor.patch before any pre-release or
// build suffix, and a valid semantic version.
bool ValidMarketVersion(std::string_view v);
// Both valid and `a` orders after `b`.
bool MarketVersionNewer(std::string_view a, std::string_view b);
// CON, PRN, AUX, NUL, COM1-9 or LPT1-9, before the first dot, in any case.
bool marketDeviceName(std::string_view piece);
// One piece of a package or submission path: not empty, "." or "..", no \ : < > " | ? * or NUL, not ending
// in a dot or a space, and not a reserved device name.
bool validPathPiece(std::string_view piece);

struct marketEntry {
  std::string marketID, name, description, publisherType, version, download;
  std::string installedVersion, installedID;  // filled locally
  bool updateAvailable = false;               // filled locally
  OrderedJson toJSON() const;
};

struct marketIndex {
  int64_t schemaVersion = 0;
  std::vector<marketEntry> plugins;
  OrderedJson toJSON() const;
};

// The index text fetched from `indexURL`, checked entry by entry, with every download resolved against
// the index's address.
Result<marketIndex> ParseMarketIndex(std::string_view text, const std::string& indexURL);

// Installs (or updates to) a downloaded package; the installed plugin's metadata.
Result<Plugin> InstallMarket(const Repo& repo, std::string_view package, const std::string& marketID,
                             const std::string& version);

// The archive submitted for review: the plugin's files under the market id, its plugin.json reduced to
// the market id, version, name and description.
Result<std::string> PublicationZip(const Repo& repo, const std::string& pluginID, const std::string& marketID,
                                   const std::string& version);

}  // namespace hostdeck::plugins
