// General settings, the web password change, the appearance record and background images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "api/app.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"
#include "crypto/bcrypt.h"
#include "http/multipart.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

constexpr size_t kTerminalPrefsMax = 8192;
constexpr size_t kAppearanceMax = 8388608;
constexpr size_t kUploadMax = 52428800;

// Keys written as sent.
const char* const kPlainKeys[] = {"ai_model",         "ai_base_url",           "monitor_interval",
                                  "process_interval", "monitor_page_interval", "editor_text_extensions"};

// A failed read and a key that was never set both come out as an empty string, so a caller cannot
// tell them apart.
std::string settingOrEmpty(store::Store& s, const char* key) {
  auto v = s.GetSetting(key);
  return v && v->has_value() ? **v : std::string();
}

// changeWebPassword: "" when nothing went wrong (including an empty new password, which changes nothing).
std::optional<std::string> changeWebPassword(store::Store& s, const std::string& next,
                                             const std::string& old) {
  // nullopt stands for success here, a string for the message sent back with status 400.
  if (next.empty()) return std::nullopt;
  if (next.size() < 4) return "新密码至少 4 位";
  auto hash = s.GetSetting("web_password_hash");
  if (!hash || !hash->has_value()) return "Web 密码未配置";
  if (!crypto::bcryptVerify(old, **hash)) return "当前密码错误";
  auto fresh = crypto::bcryptHash(next);
  if (!fresh) return "hash password failed";
  if (auto st = s.SetSetting("web_password_hash", *fresh); !st) return st.error().message();
  return std::nullopt;
}

}  // namespace

void App::handleSettings(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    std::string noPassword = settingOrEmpty(store_, "web_no_password");
    // ai_api_key is blank whether or not a key is saved, so the stored key never leaves through
    // this reply.
    http::writeJSON(w, 200,
                    Json{{"ai_api_key", ""},
                         {"ai_base_url", settingOrEmpty(store_, "ai_base_url")},
                         {"ai_model", settingOrEmpty(store_, "ai_model")},
                         {"current_version", kVersion},
                         {"editor_text_extensions", settingOrEmpty(store_, "editor_text_extensions")},
                         {"monitor_interval", settingOrEmpty(store_, "monitor_interval")},
                         {"monitor_page_interval", settingOrEmpty(store_, "monitor_page_interval")},
                         {"process_interval", settingOrEmpty(store_, "process_interval")},
                         {"terminal_prefs", settingOrEmpty(store_, "terminal_prefs")},
                         {"web_no_password", noPassword.empty() ? "0" : noPassword}});
    return;
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  Json body;
  bool ok = http::decodeBodyJSON(req, body) && body.is_object();
  if (ok) {
    // All values are checked before the first one is saved, so one number or null in the body
    // refuses the request with nothing written.
    for (auto it = body.begin(); it != body.end(); ++it) ok = ok && it.value().is_string();
  }
  if (!ok) {
    http::writeErr(w, 400, "invalid JSON");
    return;
  }
  // Call it only for a key known to be present: the values were checked to be strings, but [] on a
  // missing key would add a null, and get would then throw.
  auto text = [&](const char* key) { return body[key].get<std::string>(); };
  // A key that matches no branch is passed over without an error. web_password_old is one of
  // these; it counts only when the web_password branch reads it.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const std::string value = it.value().get<std::string>();
    bool plain = false;
    for (const char* k : kPlainKeys) plain = plain || key == k;
    if (plain) {
      if (!store_.SetSetting(key, value)) return http::writeErr(w, 500, "save failed");
    } else if (key == "ai_api_key") {
      // GET always reports this key blank, so a client that sends the blank value back must not
      // wipe the saved one.
      if (value.empty()) continue;
      auto sealed = crypto_.Encrypt(value);
      if (!sealed || !store_.SetSetting(key, *sealed)) return http::writeErr(w, 500, "save failed");
    } else if (key == "terminal_prefs") {
      if (value.size() > kTerminalPrefsMax) return http::writeErr(w, 400, "terminal_prefs 过长（上限 8KB）");
      auto parsed = parseJSON(value);
      if (!parsed || !parsed->is_object()) return http::writeErr(w, 400, "terminal_prefs 必须是合法 JSON");
      if (!store_.SetSetting(key, value)) return http::writeErr(w, 500, "save failed");
    } else if (key == "web_no_password") {
      if (value != "0" && value != "1") return http::writeErr(w, 400, "web_no_password 必须为 0 或 1");
      if (!store_.SetSetting(key, value)) return http::writeErr(w, 500, "save failed");
    } else if (key == "web_password") {
      std::string old = body.contains("web_password_old") ? text("web_password_old") : std::string();
      if (auto err = changeWebPassword(store_, value, old)) return http::writeErr(w, 400, *err);
    }
  }
  http::writeOK(w);
}

void App::handleUISettings(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    auto stored = store_.GetSetting("ui_prefs");
    if (!stored) return http::writeErr(w, 500, "读取界面设置失败");
    if (!stored->has_value() || trimSpace(**stored).empty()) {
      return http::writeJSON(
          w, 200, Json{{"background_settings", nullptr}, {"custom_theme", nullptr}, {"theme", "dark"}});
    }
    auto j = parseJSON(**stored);
    if (!j || !j->is_object()) return http::writeErr(w, 500, "界面设置数据损坏");
    Json out{{"background_settings", nullptr}, {"custom_theme", nullptr}, {"theme", nullptr}};
    // Copies these three keys alone; one missing from the record stays null, and others are not
    // passed on.
    for (const char* k : {"background_settings", "custom_theme", "theme"}) {
      if (j->contains(k)) out[k] = (*j)[k];
    }
    return http::writeJSON(w, 200, out);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  auto body = req.readBody(kAppearanceMax);
  std::optional<Json> j = body ? parseJSON(*body) : std::nullopt;
  // A body of plain null gets past this test but has no theme, so the theme check below refuses
  // it.
  if (!j || !(j->is_object() || j->is_null()) ||
      (j->contains("theme") && !(*j)["theme"].is_string() && !(*j)["theme"].is_null())) {
    return http::writeErr(w, 400, "invalid JSON");
  }
  std::string theme = j->is_object() && j->contains("theme") && (*j)["theme"].is_string()
                          ? (*j)["theme"].get<std::string>()
                          : "";
  if (theme != "dark" && theme != "light") return http::writeErr(w, 400, "theme 必须为 dark 或 light");
  // Missing and null both give null and pass; anything else must be an object. Testing contains
  // first keeps [] from adding the key to j.
  auto objectOrNull = [&](const char* key, Json& out) {
    out = nullptr;
    if (!j->contains(key) || (*j)[key].is_null()) return true;
    out = (*j)[key];
    return out.is_object();
  };
  Json custom, background;
  if (!objectOrNull("custom_theme", custom))
    return http::writeErr(w, 400, "custom_theme 必须是合法 JSON 对象");
  if (!objectOrNull("background_settings", background)) {
    return http::writeErr(w, 400, "background_settings 必须是合法 JSON 对象");
  }
  std::string encoded = encodeJSON(
      OrderedJson{{"theme", theme}, {"custom_theme", custom}, {"background_settings", background}});
  // Fields left out of the body are written as null, so the record can be longer than the body
  // that passed the first limit.
  if (encoded.size() > kAppearanceMax) return http::writeErr(w, 400, "界面设置过大（上限 8MB）");
  if (!store_.SetSetting("ui_prefs", encoded)) return http::writeErr(w, 500, "保存界面设置失败");
  http::writeOK(w);
}

namespace {

// The folder of uploaded backgrounds, made owner-only when first needed; empty when unavailable.
std::string backgroundDir(const std::string& dataDir) {
  if (dataDir.empty()) return {};
  std::string dir = dataDir + "/ui/backgrounds";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return {};
  ::chmod((dataDir + "/ui").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The extension after the last ".", unless a slash or backslash comes after it; lower-cased.
std::string extensionOf(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  // "a.b/c" has its last dot before the slash and so has no extension, while "x.tar.PNG" gives
  // ".png".
  if (name.find_first_of("/\\", dot) != std::string::npos) return {};
  return toLower(name.substr(dot));
}

// The stored image name from the request path: backslashes as slashes, the last piece only.
std::optional<std::string> imageName(const std::string& path) {
  // Counts on the route: paths that get here start with this prefix, otherwise substr would cut
  // the wrong part or throw.
  std::string name = path.substr(std::string_view("/api/ui/files/").size());
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // The dot names would point at the folder itself or its parent, and a NUL byte would end the
  // name early in c_str(). With slashes gone, what is left names an entry directly in the folder.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

std::string imageTypeFor(const std::string& name) {
  // Keep this list in step with kAccepted in the upload: an extension accepted there but missing
  // here would be served as application/octet-stream.
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"},  {".webp", "image/webp"}};
  const std::string ext = extensionOf(name);
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace

void App::handleUIBackgroundUpload(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto form = http::MultipartReader::create(req, kUploadMax);
  if (!form) return http::writeErr(w, 400, "缺少 image 文件");
  std::optional<http::MultipartPart> image;
  // Skips form parts until the first one named image that carries a file name. Reaching the end
  // and a broken form give the same 400.
  for (;;) {
    auto part = form->next();
    if (!part || !part->has_value()) return http::writeErr(w, 400, "缺少 image 文件");
    if ((*part)->name == "image" && !(*part)->filename.empty()) {
      image = **part;
      break;
    }
  }
  // The image streams into a temporary file of the image folder; nothing of it is kept in memory.
  std::string dir = backgroundDir(dataDir_);
  std::string tmp;
  int fd = -1;
  if (!dir.empty()) {
    auto suffix = randomHex(8);
    if (suffix) {
      // The temporary file sits in the target folder so that the later rename stays within one
      // file system, and O_EXCL makes open fail rather than reuse an existing file.
      tmp = dir + "/.upload-" + *suffix;
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
  }
  // Runs on each return from here on. It holds references, so setting fd to -1 or emptying tmp
  // later in the method turns the matching step off.
  struct Cleanup {
    int& fd;
    std::string& tmp;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!tmp.empty()) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};
  size_t total = 0;
  bool writeFailed = false;
  char buf[32768];
  // The upload is read to its end even when no file could be opened; that failure is reported only
  // after the size and format checks.
  for (;;) {
    auto n = form->read(buf, sizeof buf);
    if (!n) return http::writeErr(w, 400, "读取图片失败");
    if (*n == 0) break;
    total += *n;
    // Checked per chunk, before the write, so an upload of exactly 52428800 bytes passes and one
    // byte more is refused.
    if (total > kUploadMax) return http::writeErr(w, 400, "图片不能超过 50MB");
    if (fd >= 0 && ::write(fd, buf, *n) != static_cast<ssize_t>(*n)) writeFailed = true;
  }
  std::string ext = extensionOf(image->filename);
  static const char* const kAccepted[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};
  if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted)) {
    return http::writeErr(w, 400, "不支持的图片格式");
  }
  if (dir.empty()) return http::writeErr(w, 500, "图片目录不可用");
  auto id = randomHex(8);
  if (!id) return http::writeErr(w, 500, "生成文件名失败");
  // Only the extension comes from the client, and it is one of the six accepted ones by now; the
  // rest is random, so uploads with the same file name do not overwrite each other.
  std::string name = "bg-" + *id + ext;
  if (fd < 0 || writeFailed || ::close(fd) != 0) {
    fd = -1;
    return http::writeErr(w, 500, "保存图片失败");
  }
  // The descriptor is closed by now, and its number may already belong to another open file, so
  // the cleanup must not close it again.
  fd = -1;
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) return http::writeErr(w, 500, "保存图片失败");
  tmp.clear();
  http::writeJSON(w, 200, Json{{"url", "/api/ui/files/" + name}});
}

void App::handleUIFile(http::Request& req, http::ResponseWriter& w) {
  if (req.method() != "GET" && req.method() != "HEAD" && req.method() != "DELETE") {
    return http::writeErr(w, 405, "method not allowed");
  }
  // The route has no guard, so this is the check that keeps deletion to logged-in users.
  if (req.method() == "DELETE" && !loggedIn(req)) return http::writeErr(w, 401, "未登录");
  auto name = imageName(req.path());
  if (!name) return http::writeErr(w, 400, "文件名不合法");
  std::string dir = backgroundDir(dataDir_);
  if (dir.empty()) return http::writeErr(w, 500, "图片目录不可用");
  std::string path = dir + "/" + *name;
  if (req.method() == "DELETE") {
    // A file that is already gone counts as deleted, so repeating the request succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return http::writeErr(w, 500, "删除图片失败");
    return http::writeOK(w);
  }
  struct stat st {};
  std::ifstream in(path, std::ios::binary);
  // Opening alone is not enough, since a directory may open as a stream; S_ISREG limits this to
  // regular files.
  if (!in || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
    return;
  }
  std::string data((std::istreambuf_iterator<char>(in)), {});
  // The type comes from the name alone, from the image types uploads accept: whatever the bytes look like,
  // a stored file is never served as a page.
  http::serveContent(req, w, data, imageTypeFor(*name), "", st.st_mtime);
}

}  // namespace hostdeck::api
