/*
 * Checks what the page asks for before it reaches the desktop. PageFunctions::call picks the
 * function by name, checks the argument count where it passes arguments on, and turns the outcome
 * into an error, a boolean or nothing. A download has its name cleaned, its data decoded and its
 * size checked before the save dialog opens, so the person is asked for a place only for data that
 * can be saved.
 */
#include "desktop/page_functions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/strings.h"

namespace hostdeck::desktop {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Creates or replaces the file with mode 0644 (before the umask) and writes all of `data`.
Status writeWholeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered: if 4 of 10 go out, `off` becomes 4 and the next
    // round offers the other 6.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return sysError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

Error badArguments(std::string_view name, size_t want) {
  return Error(std::string(name) + " 需要 " + std::to_string(want) + " 个文本参数");
}

}  // namespace

bool isWebURL(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ':' before any path, query or fragment.
  if (url.empty() || !isAlpha(url[0])) return false;
  // For "HTTPS:" the scan stops at 5 and the scheme is "HTTPS"; for "www/x" it stops at the slash,
  // which is no colon, so the text is refused.
  size_t i = 1;
  while (i < url.size() &&
         (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return false;
  std::string_view scheme = url.substr(0, i);
  return equalFold(scheme, "http") || equalFold(scheme, "https");
}

Result<std::string> cleanDownloadName(std::string_view name) {
  std::string s(name);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  // "C:\tmp\a.txt" has become "C:/tmp/a.txt" and is cut to "a.txt". Cutting before the checks
  // means a colon in the folder part does no harm, while a name ending in a slash is left empty
  // and refused.
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  std::string cleaned(trimSpace(s));
  bool bad = cleaned.empty() || cleaned == "." || cleaned == "..";
  for (char c : cleaned) {
    if (std::strchr("<>:|?*\"\r\n", c) != nullptr || c == '\0') bad = true;
  }
  if (bad) return Error("文件名不合法: " + quote(name));
  return cleaned;
}

Status PageFunctions::openExternal(const std::string& url) {
  if (!isWebURL(url)) return Error("只能打开 http 或 https 链接: " + quote(url));
  return shell_.openURI(url);
}

Status PageFunctions::saveSftpDownload(const std::string& name, std::string_view base64Content) {
  auto cleaned = cleanDownloadName(name);
  if (!cleaned) return cleaned.error();
  auto data = base64Decode(base64Content);
  if (!data) return Error::wrap("下载数据解码失败: ", data.error());
  if (data->size() > maxSaveBytes_) {
    return Error("文件超过 " + std::to_string(kMaxSaveBytes >> 20) + "MB，请改用浏览器下载");
  }
  auto path = shell_.chooseSavePath(*cleaned);
  // A cancelled dialog is an error too, so the page does not take it for a finished save.
  if (!path) return Error("已取消保存");
  if (auto s = writeWholeFile(*path, *data); !s) return Error::wrap("保存文件失败: ", s.error());
  return {};
}

Status PageFunctions::nativeCopyText(const std::string& text) {
  // A NUL cannot travel in the clipboard's text form; refusing beats silently cutting the text short.
  if (text.find('\0') != std::string::npos) return Error("invalid argument");
  return shell_.copyText(text);
}

Result<std::optional<bool>> PageFunctions::call(std::string_view name, const std::vector<std::string>& args) {
  // Has to succeed before args is indexed. In the branches below a wrong count leaves its error in
  // `s`, the function is skipped, and the check at the end returns that error.
  auto need = [&](size_t n) -> Status {
    if (args.size() != n) return badArguments(name, n);
    return {};
  };
  Status s;
  if (name == "openExternal") {
    if (s = need(1); s) s = openExternal(args[0]);
  } else if (name == "nativeSftpDownloadAvailable") {
    // The one branch with a value to give back, hence its own return.
    return std::optional<bool>(nativeSftpDownloadAvailable());
  } else if (name == "saveSftpDownload") {
    if (s = need(2); s) s = saveSftpDownload(args[0], args[1]);
  } else if (name == "nativeCopyText") {
    if (s = need(1); s) s = nativeCopyText(args[0]);
  } else {
    return Error("未知的本机函数: " + std::string(name));
  }
  if (!s) return s.error();
  return std::optional<bool>();
}

}  // namespace hostdeck::desktop
