#pragma once
// The plugin repository: every plugin is a folder named by its id under one base folder ("plugins" in the
// data directory), holding "plugin.json" (its metadata), "index.html" (its entry page) and any further files.
// Nothing is kept in memory, so the folders may be edited by hand while the program runs. The repository has
// no lock of its own: its callers serialise every operation (the application's plugin lock).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostdeck::plugins {

// Error kind of a plugin (or a file of one) that does not exist, and of an id that is not valid.
inline constexpr std::string_view kNotFound = "plugin-not-found";

// Limits on an entry page, a plugin file, and a plugin's name and description (in characters).
inline constexpr size_t kMaxFileBytes = 2 << 20;
inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMaxDescriptionChars = 500;
// What one import may unpack in all (each file is also held to kMaxFileBytes).
inline constexpr size_t kMaxImportBytes = 64 << 20;

// The metadata kept in "plugin.json".
struct Plugin {
  std::string marketID;  // the market entry it was installed from, if any
  std::string version;   // the market version installed, if any
  std::string id;
  std::string name;
  std::string description;
  int64_t sortOrder = 0;
  std::string createdAt, updatedAt;  // UTC, RFC 3339 with seconds and "Z"

  // The file's form: "market_id" and "version" left out when empty.
  OrderedJson toJSON() const;
  // The API's form: every member present.
  OrderedJson toAPIJSON() const;
  void readJSON(JsonReader& r);
};

// What an update changes; absent code keeps the entry page.
struct PluginUpdate {
  std::string name, description;
  int64_t sortOrder = 0;
  std::optional<std::string> code;
};

// The entry page a plugin gets when it is created or saved with blank code.
extern const std::string_view kDefaultPage;

// Whether `id` names a plugin folder: 1 to 64 lower-case letters, digits and hyphens, not starting with one.
bool IDValid(std::string_view id);

// A caller's relative file path, cleaned (backslashes as slashes, "." and empty pieces dropped, ".." taking
// the piece before it); refused with "文件路径不合法" when empty, absolute, leaving the folder, "." or the
// top-level "plugin.json".
Result<std::string> safeRel(std::string_view path);

// Whether the editor must treat a file as binary (shown as such, never re-sent): it is not UTF-8, holds a
// control byte other than tab, line feed, form feed and carriage return, or sniffs as a type that is not
// text.
bool isBinaryFile(std::string_view data);

class Repo {
 public:
  explicit Repo(std::string base) : base_(std::move(base)) {}
  const std::string& base() const { return base_; }

  Result<std::vector<Plugin>> List() const;
  // The metadata and the entry page's text.
  Result<std::pair<Plugin, std::string>> Get(const std::string& id) const;
  // The entry page's bytes, whatever their size.
  Result<std::string> Render(const std::string& id) const;
  Result<std::pair<Plugin, std::string>> Create(std::string_view name, const std::string& description,
                                                const std::string& code) const;
  Result<std::pair<Plugin, std::string>> Update(const std::string& id, const PluginUpdate& u) const;
  Status Delete(const std::string& id) const;

  Result<std::vector<std::string>> ListFiles(const std::string& id) const;
  Result<std::string> ReadFile(const std::string& id, std::string_view path) const;
  Status WriteFile(const std::string& id, std::string_view path, std::string_view bytes) const;
  Status DeleteFile(const std::string& id, std::string_view path) const;

  // The archive of the plugins named (every plugin when `ids` is empty; unknown ids are ignored).
  Result<std::string> ExportZip(const std::vector<std::string>& ids) const;
  // Imports every plugin folder of the archive; the number imported.
  Result<int> ImportZip(std::string_view bytes) const;

  // The metadata of one plugin ("plugin not found" when it has none).
  Result<Plugin> readMeta(const std::string& id) const;
  // The folder of a plugin (not checked to exist); an invalid id is "plugin not found".
  Result<std::string> pluginDir(const std::string& id) const;
  // A fresh plugin id: "plg-" and 24 hexadecimal digits.
  static Result<std::string> newID();
  Status ensureBase() const;

 private:
  Result<std::string> readCode(const std::string& dir) const;
  // The path of a file of the plugin, refused when it would pass through a symbolic link.
  Result<std::string> filePath(const std::string& id, std::string_view rel) const;

  std::string base_;
};

// Creates a folder and its missing parents, each owner-only (0700).
Status makePrivateDirs(const std::string& dir);

// Writes `bytes` to `path` + ".tmp" (mode 0600) and renames it over `path`; when the rename fails, removes
// the target and renames again.
Status atomicWriteFile(const std::string& path, std::string_view bytes);

}  // namespace hostdeck::plugins
