/*
 * Checks market versions, path pieces and index entries, and moves plugins between zip packages
 * and the repository in both directions. InstallMarket reads the whole package into memory and
 * checks it before the first write, then builds a staging folder next to the installed plugins and
 * renames it into place. PublicationZip goes the other way: it walks an installed plugin's folder,
 * applies the same path-piece rules and packs the files under the market id. Both compare paths in
 * lower case and cap file sizes, entry counts and totals. The helpers hold no state; what persists
 * is the folder tree that Repo manages.
 */
#include "plugins/market.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/random.h"
#include "base/semver.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugins/zip.h"

namespace hostdeck::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaFile = "plugin.json";
constexpr std::string_view kEntryFile = "index.html";

// Lengths count code points rather than bytes, so a name of three Chinese characters counts as 3
// although it takes 9 bytes in UTF-8. The name must arrive trimmed, because a name of blanks alone
// would pass here. An empty description is accepted.
bool nameAndDescriptionValid(std::string_view name, std::string_view description) {
  size_t n = codePointCount(name);
  return n >= 1 && n <= kMaxNameChars && codePointCount(description) <= kMaxDescriptionChars;
}

// The key for duplicate checks: paths differing only in case would land on one file on a
// case-insensitive file system.
std::string lower(std::string_view s) {
  return toLower(s);
}

// Percent-decoding of a URL path, for the checks that must see what a server would.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape needs two hex digits after the sign; anything else, such as a trailing "%2", is
    // copied as it stands. "%2e%2E" becomes "..".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The package path of an index entry resolved against the index's address; fails with the entry's message.
Result<std::string> resolveDownload(std::string_view download, const std::string& indexURL) {
  const Error notRelative("插件下载地址必须是相对清单的包路径");
  if (download.empty() || download[0] == '/' || download.find_first_of("?#\\") != std::string_view::npos) {
    return notRelative;
  }
  auto colon = download.find(':');
  if (colon != std::string_view::npos && download.find('/') > colon) return notRelative;  // a scheme
  for (const auto& piece : split(download, '/')) {
    if (piece == ".." || percentDecoded(piece) == "..") return Error("插件下载路径不能包含 ..");
  }
  // Keeps the index address up to and including its last slash, so the file name of the index
  // drops out. For an index ending in "market/index.json", the download "./pkgs//a.zip" resolves
  // to an address ending in "market/pkgs/a.zip".
  std::string base = indexURL.substr(0, indexURL.rfind('/') + 1);
  std::string path;
  for (const auto& piece : split(download, '/')) {
    if (piece == "." || piece.empty()) continue;
    path += (path.empty() ? "" : "/") + piece;
  }
  // Reached by downloads such as "." or "./", whose pieces are all skipped and leave no package to
  // name.
  if (path.empty()) return notRelative;
  return base + path;
}

struct marketEntryJSON {
  std::string market_id, name, description, publisher_type, version, download;
  void readJSON(JsonReader& r) {
    r.field("market_id", market_id)
        .field("name", name)
        .field("description", description)
        .field("publisher_type", publisher_type)
        .field("version", version)
        .field("download", download);
  }
};

struct marketIndexJSON {
  int64_t schema_version = 0;
  // Optional, so that ParseMarketIndex can refuse an index without the list, while a list that is
  // present but empty yields an index with no plugins.
  std::optional<std::vector<marketEntryJSON>> plugins;
  void readJSON(JsonReader& r) { r.field("schema_version", schema_version).field("plugins", plugins); }
};

// Reads a file up to and including `limit` bytes; one byte more gives the `tooLarge` message. The
// size is tested after each read of at most 64 KiB, so memory use stays near the limit however
// large the file is. O_NOFOLLOW makes the open fail if the last path component is a link.
Result<std::string> readLimited(const std::string& path, size_t limit, const char* tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Error(tooLarge);
    }
  }
  ::close(fd);
  return out;
}

// Errors are dropped because this runs as cleanup, where the caller's own result is the one to
// report.
void removeAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

bool ValidMarketVersion(std::string_view v) {
  if (v.empty() || v.size() > 128 || v[0] == 'v') return false;
  // The build suffix is cut first, since it may itself hold a hyphen, then the pre-release.
  // "1.2.3-rc.1+b.5" shrinks to "1.2.3-rc.1" and then to "1.2.3", whose two dots pass; "1.2" has
  // one dot and fails whatever semver::isValid says of it.
  std::string_view core = v.substr(0, v.find('+'));
  core = core.substr(0, core.find('-'));
  if (std::count(core.begin(), core.end(), '.') != 2) return false;
  return semver::isValid("v" + std::string(v));
}

bool MarketVersionNewer(std::string_view a, std::string_view b) {
  return ValidMarketVersion(a) && ValidMarketVersion(b) &&
         semver::compare("v" + std::string(a), "v" + std::string(b)) > 0;
}

bool marketDeviceName(std::string_view piece) {
  // The extension plays no part: "com1.tar.gz" has the stem COM1 and is reserved, while COM0 and
  // the five-character COM10 are not.
  std::string stem = toLower(piece.substr(0, piece.find('.')));
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool validPathPiece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  // The explicit length 10 keeps the NUL and the slash after it in the set; built from the literal
  // alone, the view would end at the NUL.
  if (piece.find_first_of(std::string_view("\\:<>\"|?*\0/", 10)) != std::string_view::npos) return false;
  if (piece.back() == '.' || piece.back() == ' ') return false;
  return !marketDeviceName(piece);
}

OrderedJson marketEntry::toJSON() const {
  OrderedJson j{{"market_id", marketID},           {"name", name},       {"description", description},
                {"publisher_type", publisherType}, {"version", version}, {"download", download}};
  // The two installed fields are left out when empty, whereas update_available is written in both
  // cases.
  if (!installedVersion.empty()) j["installed_version"] = installedVersion;
  if (!installedID.empty()) j["installed_id"] = installedID;
  j["update_available"] = updateAvailable;
  return j;
}

OrderedJson marketIndex::toJSON() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : plugins) list.push_back(e.toJSON());
  return OrderedJson{{"schema_version", schemaVersion}, {"plugins", list}};
}

// One bad entry rejects the whole index, so a caller gets either all the plugins or an error.
Result<marketIndex> ParseMarketIndex(std::string_view text, const std::string& indexURL) {
  auto decoded = decodeRecord<marketIndexJSON>(text);
  if (!decoded || decoded->schema_version != 1 || !decoded->plugins) {
    return Error("无效的市场清单：需要 schema_version=1 和 plugins 数组");
  }
  marketIndex out;
  out.schemaVersion = 1;
  std::set<std::string> seen;
  for (auto& e : *decoded->plugins) {
    std::string name(trimSpace(e.name));
    // The order matters: an id enters `seen` only after IDValid accepts it, and the insert fails
    // on the second use of the same id. The trimmed name serves only the blank test; the name is
    // counted and stored as received.
    if (!IDValid(e.market_id) || !seen.insert(e.market_id).second || !ValidMarketVersion(e.version) ||
        name.empty() || codePointCount(e.name) > kMaxNameChars ||
        codePointCount(e.description) > kMaxDescriptionChars) {
      return Error("市场清单包含无效或重复的插件标识、名称或版本");
    }
    marketEntry m;
    m.marketID = e.market_id;
    m.name = e.name;
    m.description = e.description;
    m.publisherType = std::string(trimSpace(e.publisher_type));
    if (m.publisherType.empty()) m.publisherType = "官方插件";
    m.version = e.version;
    auto url = resolveDownload(e.download, indexURL);
    if (!url) return url.error();
    m.download = *url;
    out.plugins.push_back(std::move(m));
  }
  return out;
}

Result<Plugin> InstallMarket(const Repo& repo, std::string_view package, const std::string& marketID,
                             const std::string& version) {
  if (!IDValid(marketID) || !ValidMarketVersion(version)) return Error("市场标识或版本不合法");
  if (package.size() > kMaxPackageBytes) return Error("插件包超过 32MB 上限");
  auto zip = ZipReader::Open(package);
  if (!zip) return zip.error();
  if (zip->entries().size() > kMaxPackageEntries) return Error("插件包文件数量超过 1024 上限");

  // Every entry checked, and the files read, before anything is written.
  std::map<std::string, std::string> files;  // path below the top folder -> bytes
  std::optional<std::string> top;
  std::set<std::string> names;
  size_t total = 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    std::string name = e.name;
    // Folder entries end in a slash, which would split into an empty last piece and be refused.
    // Dropping it also makes a folder "x/" and a file "x" collide in the duplicate check.
    if (!name.empty() && name.back() == '/') name.pop_back();
    auto pieces = split(name, '/');
    for (const auto& p : pieces) {
      if (!validPathPiece(p)) return Error("插件包路径不合法");
    }
    if (top && pieces[0] != *top) return Error("插件包只能包含一个顶层目录");
    top = pieces[0];
    if (!names.insert(lower(name)).second) return Error("插件包包含重复路径");
    if (e.isSymlink() || e.isSpecial()) return Error("插件包不允许链接或特殊文件");
    // Folder entries are skipped only here, after they have passed the path, top-folder and
    // duplicate checks. Their directories are created later from the paths of the files inside
    // them.
    if (e.folder) continue;
    if (pieces.size() < 2) return Error("插件包文件必须位于顶层插件目录内");
    auto data = zip->Read(i, kMaxFileBytes);
    if (!data) {
      if (data.error().is(kZipEntryTooLarge)) return Error("插件包解压大小超限（单文件 2MB，总计 32MB）");
      return data.error();
    }
    // Counts unpacked bytes, because a small archive can expand far beyond its own size.
    total += data->size();
    if (total > kMaxPackageBytes) return Error("插件包解压大小超限（单文件 2MB，总计 32MB）");
    // Cuts the top folder and its slash: "demo/js/a.js" is stored under "js/a.js".
    files[name.substr(pieces[0].size() + 1)] = std::move(*data);
  }

  auto metaText = files.find(std::string(kMetaFile));
  std::optional<Plugin> meta;
  if (metaText != files.end()) {
    if (auto m = decodeRecord<Plugin>(metaText->second)) meta = std::move(*m);
  }
  if (!meta) return Error("插件缺少有效的 plugin.json");
  // The package has to agree with the index entry the caller chose, otherwise one plugin could be
  // installed under another's market id.
  if (meta->marketID != marketID || meta->version != version) {
    return Error("插件包的 market_id 或 version 与清单不一致");
  }
  meta->name = std::string(trimSpace(meta->name));
  if (!nameAndDescriptionValid(meta->name, meta->description)) return Error("插件名称或介绍不合法");
  auto entry = files.find(std::string(kEntryFile));
  if (entry == files.end() || trimSpace(entry->second).empty()) return Error("插件缺少非空 index.html");

  auto installed = repo.List();
  if (!installed) return installed.error();
  std::optional<Plugin> current;
  for (const auto& p : *installed) {
    if (p.marketID != marketID) continue;
    // With two installed plugins sharing the market id there is no telling which one to update, so
    // nothing is touched.
    if (current) return Error("存在重复市场标识，请先清理重复插件");
    current = p;
  }

  Plugin p = *meta;
  auto id = Repo::newID();
  if (!id) return id.error();
  p.id = *id;
  p.createdAt = p.updatedAt = rfc3339UTC(std::chrono::system_clock::now());
  p.sortOrder = 0;
  if (current) {
    // An equal version is refused as well, and so is any update when the installed version is not
    // a valid market version, since the comparison is then false.
    if (!MarketVersionNewer(version, current->version)) {
      return Error("只能更新到更高版本；当前版本无效时请先导出并删除旧插件");
    }
    // An update keeps the id, creation time and position of the installed plugin, so its folder
    // name and references to its id stay valid. Only updatedAt moves on.
    p.id = current->id;
    p.createdAt = current->createdAt;
    p.sortOrder = current->sortOrder;
  }

  // Written into a staging folder beside the plugins, which goes away in every case.
  if (auto st = repo.ensureBase(); !st) return st.error();
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  // The leading dot makes the name fail IDValid, so Repo::List passes over the folder while it is
  // being filled. Sitting under the same base lets the later rename swap it in as one step.
  std::string stage = (fs::path(repo.base()) / (".market-stage-" + *suffix)).string();
  if (::mkdir(stage.c_str(), 0700) != 0) return Error("mkdir " + stage + ": " + std::strerror(errno));
  // Declared only after mkdir succeeded, so it removes a folder this call made. After a successful
  // rename the path is gone and the removal does nothing.
  struct cleanup {
    std::string dir;
    ~cleanup() { removeAll(dir); }
  } removeStage{stage};
  for (const auto& [path, data] : files) {
    // The package's own plugin.json is not copied; the one written below carries the local id,
    // times and sort order, which Repo::readMeta needs to match the folder name.
    if (path == kMetaFile) continue;
    fs::path file = fs::path(stage) / path;
    if (auto st = makePrivateDirs(file.parent_path().string()); !st) return st.error();
    if (auto st = atomicWriteFile(file.string(), data); !st) return st.error();
  }
  if (auto st = atomicWriteFile((fs::path(stage) / kMetaFile).string(), p.toJSON().dump(2)); !st) {
    return st.error();
  }

  std::string dir = *repo.pluginDir(p.id);
  std::string backup = stage + "-backup";
  // A rename cannot replace a folder that has files in it, so the old version steps aside first.
  if (current && ::rename(dir.c_str(), backup.c_str()) != 0) {
    return Error(std::string("旧插件无法暂存，更新已取消: ") + std::strerror(errno));
  }
  if (::rename(stage.c_str(), dir.c_str()) != 0) {
    // Saved before the rollback rename, which may overwrite errno.
    std::string why = std::strerror(errno);
    if (current && ::rename(backup.c_str(), dir.c_str()) != 0) {
      return Error("更新失败；旧插件保存在 " + backup + ": " + why);
    }
    return Error("rename " + stage + ": " + why);
  }
  // The old version is deleted only once the new one is in place; until then it can be moved back.
  if (current) removeAll(backup);
  return p;
}

Result<std::string> PublicationZip(const Repo& repo, const std::string& pluginID, const std::string& marketID,
                                   const std::string& version) {
  if (!IDValid(marketID) || !ValidMarketVersion(version)) return Error("市场标识或版本不合法");
  auto dir = repo.pluginDir(pluginID);
  if (!dir) return dir.error();
  struct stat st {};
  // lstat looks at the path itself, so a link in place of the plugin folder is reported as one and
  // not followed.
  if (::lstat(dir->c_str(), &st) != 0) return Error("plugin not found", std::string(kNotFound));
  if (!S_ISDIR(st.st_mode)) return Error("插件目录不允许链接");

  // Every entry below the folder in lexical order, folders included in the count.
  std::vector<std::pair<std::string, bool>> entries;  // relative path, is a folder
  // A std::function because the lambda calls itself by name. Each folder's names are collected and
  // its handle closed before descending, so deep trees do not pile up open directories.
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                           const std::string& rel) -> Status {
    std::vector<std::string> names;
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) return Error("read " + abs + ": " + std::strerror(errno));
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string childAbs = abs + "/" + n, childRel = rel.empty() ? n : rel + "/" + n;
      struct stat cs {};
      if (::lstat(childAbs.c_str(), &cs) != 0) return Error("stat " + childAbs + ": " + std::strerror(errno));
      // Tested before adding, so 1024 entries pass and the next one fails, which also bounds the
      // recursion.
      if (entries.size() >= kMaxPackageEntries) return Error("插件文件数量超过 1024 上限");
      if (!validPathPiece(n)) return Error("插件包含不支持的文件路径");
      if (S_ISLNK(cs.st_mode)) return Error("投稿不允许链接文件");
      if (!S_ISDIR(cs.st_mode) && !S_ISREG(cs.st_mode)) return Error("投稿不允许特殊文件");
      entries.emplace_back(childRel, S_ISDIR(cs.st_mode));
      if (S_ISDIR(cs.st_mode)) {
        if (auto r = walk(childAbs, childRel); !r) return r;
      }
    }
    return {};
  };
  if (auto r = walk(*dir, ""); !r) return r.error();

  std::set<std::string> seen;
  ZipWriter zip;
  size_t total = 0;
  bool haveMeta = false, haveEntry = false;
  for (const auto& [rel, folder] : entries) {
    if (!seen.insert(lower(rel)).second) return Error("插件包含大小写重复路径");
    if (folder) continue;
    auto data = readLimited(*dir + "/" + rel, kMaxFileBytes, "投稿单文件不能超过 2MB");
    if (!data) return data.error();
    if (rel == kMetaFile) {
      auto meta = decodeRecord<Plugin>(*data);
      // The stored id must match the folder being packed. The local id, times and sort order are
      // then dropped from the submitted copy, as they mean nothing elsewhere.
      if (!meta || meta->id != pluginID ||
          !nameAndDescriptionValid(trimSpace(meta->name), meta->description)) {
        return Error("插件元数据不合法");
      }
      *data = encodeJSON(OrderedJson{{"market_id", marketID},
                                     {"version", version},
                                     {"name", std::string(trimSpace(meta->name))},
                                     {"description", meta->description}});
      haveMeta = true;
    } else if (rel == kEntryFile && !trimSpace(*data).empty()) {
      haveEntry = true;
    }
    // Measured after plugin.json was replaced, so the total reflects what goes into the archive.
    total += data->size();
    if (total > kMaxPackageBytes) return Error("投稿解压大小不能超过 32MB");
    if (auto st = zip.Add(marketID + "/" + rel, std::move(*data)); !st) return st.error();
  }
  if (!haveMeta || !haveEntry) return Error("投稿需要 plugin.json 和非空 index.html");
  auto out = zip.Finish();
  if (!out) return out.error();
  // A second limit on the finished archive, since headers and the directory add bytes that the
  // total above does not count.
  if (out->size() > kMaxPackageBytes) return Error("投稿 ZIP 不能超过 32MB");
  return out;
}

}  // namespace hostdeck::plugins
