/*
 * Keeps each plugin as a folder named by its id under base_, with plugin.json for the metadata and
 * index.html as the entry page. No index is held in memory: List rebuilds the set from disk, and
 * import and export work from it. Ids pass through pluginDir and caller-supplied file paths
 * through filePath, which together keep access inside the plugin's folder. File contents are saved
 * by atomicWriteFile. Import checks the whole archive, then stages each plugin and renames it into
 * place, so List does not see it half written.
 */
#include "plugins/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/sniff.h"
#include "plugins/zip.h"

namespace hostdeck::plugins {

namespace fs = std::filesystem;

// Written whenever a plugin is saved with blank code. The bridge script has an absolute path, so
// it loads from the root of the serving host and not from the plugin's own path.
const std::string_view kDefaultPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <title>Plugin</title>\n"
    "  <style>body { margin: 0; padding: 16px; font-family: system-ui; }</style>\n"
    "</head>\n"
    "<body>\n"
    "  <div id=\"app\"></div>\n"
    "  <script src=\"/api/plugins/bridge.js\"></script>\n"
    "  <script>\n"
    "  // 在这里编写插件 UI 与逻辑\n"
    "  </script>\n"
    "</body>\n"
    "</html>";

namespace {

constexpr std::string_view kMetaFile = "plugin.json";
constexpr std::string_view kEntryFile = "index.html";

// Carries the kNotFound code, which lets a caller tell absence from other failures without
// comparing messages.
Error notFound() {
  return Error("plugin not found", std::string(kNotFound));
}
Error badPath() {
  return Error("文件路径不合法");
}
Error codeTooLarge() {
  return Error("插件代码超过 2MB 上限");
}

std::string now() {
  return rfc3339UTC(std::chrono::system_clock::now());
}

// Reads errno, so it has to be called straight after the failing call, before a close or unlink
// can change the value.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Reads the whole file, or stops once it has more than `limit` bytes. Going over the limit is not
// an error here: the call succeeds with a truncated text and sets `tooLarge`, so a caller that
// passes a limit must also pass the flag and test it. A missing file becomes notFound.
Result<std::string> readWhole(const std::string& path, std::optional<size_t> limit = std::nullopt,
                              bool* tooLarge = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return notFound();
    return Error(errnoText("open " + path));
  }
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = errnoText("read " + path);
      ::close(fd);
      return Error(why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit && out.size() > *limit) {
      ::close(fd);
      if (tooLarge != nullptr) *tooLarge = true;
      return out;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Creates each missing level in turn: for "/a/b" it tries "/", "/a" and "/a/b", and takes EEXIST
// as done. The 0700 mode applies to folders made here; those already present keep theirs.
Status makePrivateDirs(const std::string& path) {
  fs::path dir(path);
  fs::path built;
  for (const auto& piece : dir) {
    built /= piece;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return Error(errnoText("mkdir " + built.string()));
  }
  return {};
}

namespace {

// A folder that does not exist counts as removed, so this succeeds on an absent path.
Status removeAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  return {};
}

// The stored form of the metadata; readMeta reads it back through the same keys.
std::string metaText(const Plugin& p) {
  return p.toJSON().dump(2);
}

Result<Plugin> decodeMeta(std::string_view text) {
  auto meta = decodeRecord<Plugin>(text);
  if (!meta) return Error("plugin.json 不是有效的插件元数据");
  return std::move(*meta);
}

// Expects a trimmed name, since a name of blanks alone would not be empty.
Status checkNameAndDescription(std::string_view name, const std::string& description) {
  if (name.empty() || codePointCount(name) > kMaxNameChars) return Error("插件名称不能为空且最长 64 字符");
  if (codePointCount(description) > kMaxDescriptionChars) return Error("插件介绍最长 500 字符");
  return {};
}

// The entry page to write for `code`: the default page when it is blank.
Result<std::string> entryPage(const std::string& code) {
  std::string page = trimSpace(code).empty() ? std::string(kDefaultPage) : code;
  if (page.size() > kMaxFileBytes) return codeTooLarge();
  return page;
}

// Every regular file under `dir` (links and special files are not followed or listed), relative with "/",
// in byte order.
Result<std::vector<std::string>> walkFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return Error("walk " + dir + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error("walk " + dir + ": " + ec.message());
    // symlink_status describes the link itself, so a link to a regular file does not count as one
    // and is left out.
    auto st = it->symlink_status(ec);
    if (ec) return Error("walk " + dir + ": " + ec.message());
    if (!fs::is_regular_file(st)) continue;
    out.push_back(fs::relative(it->path(), dir, ec).generic_string());
    if (ec) return Error("walk " + dir + ": " + ec.message());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // is what keeps a partial listing from passing as complete.
  if (ec) return Error("walk " + dir + ": " + ec.message());
  // Directory order is unspecified; sorting gives listings and exported archives a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The form saved to plugin.json. Market fields are left out for local plugins, while toAPIJSON
// writes them even when empty so that clients get a fixed set of keys.
OrderedJson Plugin::toJSON() const {
  OrderedJson j = OrderedJson::object();
  if (!marketID.empty()) j["market_id"] = marketID;
  if (!version.empty()) j["version"] = version;
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["sort_order"] = sortOrder;
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

OrderedJson Plugin::toAPIJSON() const {
  return OrderedJson{{"market_id", marketID},
                     {"version", version},
                     {"id", id},
                     {"name", name},
                     {"description", description},
                     {"sort_order", sortOrder},
                     {"created_at", createdAt},
                     {"updated_at", updatedAt}};
}

void Plugin::readJSON(JsonReader& r) {
  r.field("market_id", marketID)
      .field("version", version)
      .field("id", id)
      .field("name", name)
      .field("description", description)
      .field("sort_order", sortOrder)
      .field("created_at", createdAt)
      .field("updated_at", updatedAt);
}

bool isBinaryFile(std::string_view data) {
  if (!isValidUTF8(data)) return true;
  for (unsigned char c : data) {
    // Tab, line feed, form feed and carriage return (9, 10, 12, 13) count as text; the other
    // control codes below 32 make the data binary.
    if (c <= 8 || c == 11 || (c >= 14 && c <= 31)) return true;
  }
  // Empty data is text. Otherwise content that is valid UTF-8 can still be called binary when its
  // type is sniffed as something other than text.
  return !data.empty() && !http::sniffContentType(data).starts_with("text/");
}

// Ids become folder names, so the allowed set has no dot, slash or upper case. That rules out ".."
// and also keeps the dot-prefixed staging folders from being taken for plugins.
bool IDValid(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Works on the text alone, without touching the disk: "a\..\b/./c" becomes "b/c", while "../x" and
// "a/.." are refused. Links are filePath's concern.
Result<std::string> safeRel(std::string_view path) {
  std::string p(trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p[0] == '/') return badPath();
  std::vector<std::string> kept;
  for (auto& piece : split(p, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return badPath();  // would leave the plugin folder
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(piece));
  }
  if (kept.empty()) return badPath();  // "." or a path that cancels itself out
  std::string clean;
  for (const auto& piece : kept) clean += (clean.empty() ? "" : "/") + piece;
  // Tested on the cleaned path, so "./plugin.json" and "x/../plugin.json" are caught as well. Only
  // the top-level file is reserved, because readMeta relies on it; "sub/plugin.json" passes.
  if (clean == kMetaFile) return badPath();
  return clean;
}

Status atomicWriteFile(const std::string& path, std::string_view bytes) {
  // The bytes go to a neighbour first, so a write that fails partway leaves the existing file as
  // it was. The parent folder must already exist, and a leftover temporary file is truncated and
  // reused.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(errnoText("create " + tmp));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so `done` advances by what was accepted and the rest
    // is offered again.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = errnoText("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(why);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the new
  // content may replace the old.
  if (::close(fd) != 0) {
    std::string why = errnoText("write " + tmp);
    ::unlink(tmp.c_str());
    return Error(why);
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  ::unlink(path.c_str());
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  std::string why = errnoText("rename " + tmp);
  ::unlink(tmp.c_str());
  return Error(why);
}

// Refuses a blank base, which would otherwise place plugins relative to the working directory.
Status Repo::ensureBase() const {
  if (trimSpace(base_).empty()) return Error("插件数据目录未配置");
  return makePrivateDirs(base_);
}

// The gate from an id to a path. It creates the base folder if needed but does not check that the
// plugin exists, and an invalid id is reported the same way as an absent plugin.
Result<std::string> Repo::pluginDir(const std::string& id) const {
  if (!IDValid(id)) return notFound();
  if (auto st = ensureBase(); !st) return st.error();
  return (fs::path(base_) / id).string();
}

// The result has to satisfy IDValid, because InstallMarket and ImportZip use it as a folder name
// and List would skip a folder whose name fails that test.
Result<std::string> Repo::newID() {
  auto hex = randomHex(12);
  if (!hex) return hex.error();
  return "plg-" + *hex;
}

Result<Plugin> Repo::readMeta(const std::string& id) const {
  auto dir = pluginDir(id);
  if (!dir) return dir.error();
  auto text = readWhole((fs::path(*dir) / kMetaFile).string());
  if (!text) return text.error();
  auto meta = decodeMeta(*text);
  if (!meta) return meta.error();
  // A folder copied or renamed by hand keeps its old id in plugin.json. Refusing it stops two
  // folders from answering to one id.
  if (meta->id != id) return Error("插件 ID 与目录不一致");
  return meta;
}

// Unlike Render, this enforces the size limit, turning readWhole's flag into an error so that
// truncated code is not returned.
Result<std::string> Repo::readCode(const std::string& dir) const {
  bool tooLarge = false;
  auto code = readWhole((fs::path(dir) / kEntryFile).string(), kMaxFileBytes, &tooLarge);
  if (!code) return code.error();
  if (tooLarge) return codeTooLarge();
  return code;
}

Result<std::vector<Plugin>> Repo::List() const {
  if (auto st = ensureBase(); !st) return st.error();
  std::error_code ec;
  std::vector<Plugin> out;
  for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // is_directory follows links, so is_symlink is tested too. Names that are not ids, such as
    // ".import-stage-…", are passed over silently.
    if (!IDValid(name) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto meta = readMeta(name);
    // One unreadable plugin fails the whole listing, and with it the import, export and market
    // install that start from List. This is why new plugins are cleaned up or staged on failure.
    if (!meta) return Error::wrap("读取插件 " + name + " 元数据失败: ", meta.error());
    out.push_back(std::move(*meta));
  }
  if (ec) return Error("read " + base_ + ": " + ec.message());
  // The id settles ties between equal positions and names, so the order is the same on each call.
  std::sort(out.begin(), out.end(), [](const Plugin& a, const Plugin& b) {
    return std::tie(a.sortOrder, a.name, a.id) < std::tie(b.sortOrder, b.name, b.id);
  });
  return out;
}

Result<std::pair<Plugin, std::string>> Repo::Get(const std::string& id) const {
  auto meta = readMeta(id);
  if (!meta) return meta.error();
  // Dereferenced without a test because readMeta has just accepted the same id through pluginDir.
  auto code = readCode(*pluginDir(id));
  if (!code) return code.error();
  return std::pair{std::move(*meta), std::move(*code)};
}

// Needs only the entry page, so a plugin with damaged metadata can still be rendered.
Result<std::string> Repo::Render(const std::string& id) const {
  auto dir = pluginDir(id);
  if (!dir) return dir.error();
  return readWhole((fs::path(*dir) / kEntryFile).string());
}

Result<std::pair<Plugin, std::string>> Repo::Create(std::string_view name, const std::string& description,
                                                    const std::string& code) const {
  std::string trimmed(trimSpace(name));
  if (auto st = checkNameAndDescription(trimmed, description); !st) return st.error();
  auto page = entryPage(code);
  if (!page) return page.error();
  if (auto st = ensureBase(); !st) return st.error();
  auto id = newID();
  if (!id) return id.error();
  std::string dir = (fs::path(base_) / *id).string();
  // A plain mkdir and not makePrivateDirs, so that an existing folder is an error and its files
  // are not overwritten.
  if (::mkdir(dir.c_str(), 0700) != 0) return Error(errnoText("mkdir " + dir));
  Plugin p;
  p.id = *id;
  p.name = trimmed;
  p.description = description;
  p.createdAt = p.updatedAt = now();
  Status st = atomicWriteFile((fs::path(dir) / kMetaFile).string(), metaText(p));
  if (st) st = atomicWriteFile((fs::path(dir) / kEntryFile).string(), *page);
  if (!st) {
    (void)removeAll(dir);  // a half-written folder would make every listing fail
    return st.error();
  }
  return std::pair{std::move(p), std::move(*page)};
}

// Replaces the name, description and sort order as a set, so the caller must send all three. The
// id, creation time and market fields carry over from the stored metadata.
Result<std::pair<Plugin, std::string>> Repo::Update(const std::string& id, const PluginUpdate& u) const {
  auto meta = readMeta(id);
  if (!meta) return meta.error();
  Plugin p = std::move(*meta);
  p.name = std::string(trimSpace(u.name));
  p.description = u.description;
  p.sortOrder = u.sortOrder;
  p.updatedAt = now();
  if (auto st = checkNameAndDescription(p.name, p.description); !st) return st.error();
  std::optional<std::string> page;
  // Absent code keeps the current page, while blank code resets it to the default page. The check
  // comes before either file is written, so code over the limit leaves the metadata unchanged too.
  if (u.code) {
    auto checked = entryPage(*u.code);
    if (!checked) return checked.error();
    page = std::move(*checked);
  }
  std::string dir = *pluginDir(id);
  if (auto st = atomicWriteFile((fs::path(dir) / kMetaFile).string(), metaText(p)); !st) return st.error();
  if (page) {
    if (auto st = atomicWriteFile((fs::path(dir) / kEntryFile).string(), *page); !st) return st.error();
    return std::pair{std::move(p), std::move(*page)};
  }
  auto code = readCode(dir);
  if (!code) return code.error();
  return std::pair{std::move(p), std::move(*code)};
}

// Deleting a valid id that has no folder succeeds; only an id of the wrong form gives notFound.
Status Repo::Delete(const std::string& id) const {
  auto dir = pluginDir(id);
  if (!dir) return dir.error();
  return removeAll(*dir);
}

Result<std::vector<std::string>> Repo::ListFiles(const std::string& id) const {
  auto dir = pluginDir(id);
  if (!dir) return dir.error();
  struct stat st {};
  // Tested before the walk, so a missing folder, or a link in its place, gives notFound and not a
  // walk error.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return notFound();
  auto files = walkFiles(*dir);
  if (!files) return files.error();
  // Hidden because safeRel refuses the same path, so a caller could neither read nor write it.
  // index.html stays in the list.
  std::erase(*files, std::string(kMetaFile));
  return files;
}

// Turns a caller's path into a disk path for ReadFile, WriteFile and DeleteFile. It does not
// require the file to exist, since WriteFile needs paths for new files.
Result<std::string> Repo::filePath(const std::string& id, std::string_view rel) const {
  auto clean = safeRel(rel);
  if (!clean) return clean.error();
  auto dir = pluginDir(id);
  if (!dir) return dir.error();
  // A link inside the folder could lead anywhere: no piece of the path may be one.
  std::string path = *dir;
  for (const auto& piece : split(*clean, '/')) {
    struct stat st {};
    // Tests the path built so far, then appends the piece. For "js/a.js" this looks at the plugin
    // folder and "js"; the file itself is checked after the loop. A piece that does not exist
    // passes.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return badPath();
    path += "/" + piece;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return badPath();
  return path;
}

Result<std::string> Repo::ReadFile(const std::string& id, std::string_view path) const {
  auto file = filePath(id, path);
  if (!file) return file.error();
  return readWhole(*file);
}

Status Repo::WriteFile(const std::string& id, std::string_view path, std::string_view bytes) const {
  auto file = filePath(id, path);
  if (!file) return file.error();
  if (bytes.size() > kMaxFileBytes) return Error("文件超过 2MB 上限");
  // Lets a file be written into subfolders that do not exist yet, since atomicWriteFile does not
  // create them.
  if (auto st = makePrivateDirs(fs::path(*file).parent_path().string()); !st) return st;
  return atomicWriteFile(*file, bytes);
}

Status Repo::DeleteFile(const std::string& id, std::string_view path) const {
  // Cleaned before the comparison, so "./index.html" is recognised too. The entry page must stay
  // because Get and a later import both fail without it.
  auto clean = safeRel(path);
  if (!clean) return clean.error();
  if (*clean == kEntryFile) return Error("index.html 不能删除");
  auto file = filePath(id, *clean);
  if (!file) return file.error();
  // unlink removes files only, and a parent folder left empty stays behind.
  if (::unlink(file->c_str()) != 0) {
    if (errno == ENOENT) return notFound();
    return Error(errnoText("remove " + *file));
  }
  return {};
}

Result<std::string> Repo::ExportZip(const std::vector<std::string>& ids) const {
  auto list = List();
  if (!list) return list.error();
  std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  ZipWriter zip;
  for (const auto& p : *list) {
    // An empty id list exports all plugins, and ids that match nothing are ignored without an
    // error.
    if (!wanted.empty() && !wanted.contains(p.id)) continue;
    std::string dir = *pluginDir(p.id);
    auto files = walkFiles(dir);
    if (!files) return files.error();
    for (const auto& rel : *files) {
      auto data = readWhole((fs::path(dir) / rel).string());
      if (!data) return data.error();
      // plugin.json is among the files, and the "id/path" layout is the one ImportZip takes apart
      // again.
      if (auto st = zip.Add(p.id + "/" + rel, std::move(*data)); !st) return st.error();
    }
  }
  return zip.Finish();
}

namespace {

// One plugin folder of an archive, checked and ready to write.
struct ImportGroup {
  Plugin meta;
  std::map<std::string, std::string> files;  // cleaned relative path -> bytes, plugin.json left out
};

}  // namespace

// Returns how many plugins were written. Reading and checking cover the whole archive first;
// writing then goes plugin by plugin, so a failure in that last phase returns an error while those
// already moved into place stay.
Result<int> Repo::ImportZip(std::string_view bytes) const {
  auto zip = ZipReader::Open(bytes);
  if (!zip) return zip.error();

  // Read every file entry into its folder's group, through the per-file and total limits.
  std::map<std::string, std::map<std::string, std::string>> raw;
  size_t total = 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    if (e.folder) continue;
    std::string name = e.name;
    // Some tools write backslashes as separators; without this step such entries would have no
    // folder part and be refused.
    std::replace(name.begin(), name.end(), '\\', '/');
    auto slash = name.find('/');
    // Each file must lie in a folder. "demo/js/a.js" splits at 4 into "demo" and "js/a.js", while
    // "a.js", "/a.js" and "demo/" as a file are refused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == name.size())
      return Error("压缩包结构不正确");
    auto data = zip->Read(i, kMaxFileBytes);
    if (!data) {
      if (data.error().is(kZipEntryTooLarge)) return Error("压缩包内文件超过 2MB 上限");
      return data.error();
    }
    // Each entry is already capped at the file limit by Read; this total bounds the memory taken
    // by all of them together.
    total += data->size();
    if (total > kMaxImportBytes) return Error("压缩包解压后超过 64MB 上限");
    raw[name.substr(0, slash)][name.substr(slash + 1)] = std::move(*data);
  }

  // Every group is checked before anything on disk changes.
  auto installed = List();
  if (!installed) return installed.error();
  std::vector<ImportGroup> groups;
  for (auto& [folder, files] : raw) {
    ImportGroup g;
    auto meta = files.find(std::string(kMetaFile));
    if (meta == files.end()) return Error("压缩包内缺少 plugin.json");
    auto decoded = decodeMeta(meta->second);
    if (!decoded) return decoded.error();
    g.meta = std::move(*decoded);
    g.meta.name = std::string(trimSpace(g.meta.name));
    if (g.meta.name.empty()) return Error("插件名称不能为空");
    if (!files.contains(std::string(kEntryFile))) return Error("插件缺少 index.html");
    for (auto& [path, data] : files) {
      // plugin.json is kept apart as metadata and rewritten later; safeRel would also refuse it.
      if (path == kMetaFile) continue;
      auto clean = safeRel(path);
      if (!clean) return clean.error();
      g.files[*clean] = std::move(data);
    }
    if (!g.meta.marketID.empty()) {
      for (const auto& p : *installed) {
        // A market plugin is not replaced by an import, and a second copy would make InstallMarket
        // refuse updates because the market id is no longer unique.
        if (p.marketID == g.meta.marketID) {
          return Error("该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件");
        }
      }
    }
    groups.push_back(std::move(g));
  }

  // Each plugin is written into a staging folder, then moved into place; the local plugin of the same name
  // it replaces is removed only once the new one is in place.
  int imported = 0;
  for (auto& g : groups) {
    // The id in the archive is dropped for a new one, so restoring an export cannot collide with
    // the folder it came from.
    auto id = newID();
    if (!id) return id.error();
    auto stage = randomHex(8);
    if (!stage) return stage.error();
    std::string stageDir = (fs::path(base_) / (".import-stage-" + *stage)).string();
    if (::mkdir(stageDir.c_str(), 0700) != 0) return Error(errnoText("mkdir " + stageDir));
    // Starts as success and keeps the first failure; later steps run only while it holds, so one
    // place below removes the staging folder.
    Status st;
    for (const auto& [path, data] : g.files) {
      fs::path file = fs::path(stageDir) / path;
      st = makePrivateDirs(file.parent_path().string());
      if (st) st = atomicWriteFile(file.string(), data);
      if (!st) break;
    }
    // The id and times are new, while the sort order, market id and version still come from the
    // archive.
    g.meta.id = *id;
    g.meta.createdAt = g.meta.updatedAt = now();
    if (st) st = atomicWriteFile((fs::path(stageDir) / kMetaFile).string(), metaText(g.meta));
    // The local plugin of the same name that this one replaces.
    std::string replaced;
    if (st && g.meta.marketID.empty()) {
      // Listed again for each plugin because earlier rounds change the folder: if two local
      // plugins in the archive share a name, the second replaces the first.
      auto current = List();
      if (!current) st = current.error();
      for (const auto& p : current ? *current : std::vector<Plugin>{}) {
        // Both sides must be local, so a market plugin of the same name is left alone. Only the
        // first match in List order is replaced.
        if (p.marketID.empty() && p.name == g.meta.name) {
          replaced = p.id;
          break;
        }
      }
    }
    if (st && ::rename(stageDir.c_str(), (fs::path(base_) / *id).c_str()) != 0) {
      st = Error(errnoText("rename " + stageDir));
    }
    if (!st) {
      (void)removeAll(stageDir);
      return st.error();
    }
    if (!replaced.empty()) {
      // Runs after the rename, so a failure before this point leaves the old plugin in place.
      if (auto del = Delete(replaced); !del) return del.error();
    }
    ++imported;
  }
  return imported;
}

}  // namespace hostdeck::plugins
