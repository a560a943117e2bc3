/*
 * Prepares what must be on disk before serving: picks the database path, opens the store, obtains
 * the master key and builds the cipher from it. New() drives these steps and closes the store
 * again when a later one fails. The store comes first because its count of secrets decides whether
 * a missing key file may be replaced. The key file's path is derived from the database path, so
 * the two have to be moved or renamed together.
 */
#include "app/bootstrap.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace hostdeck::app {

namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Takes the error number as an argument, so callers can save errno before close() changes it.
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Writes the file with owner read/write permission only.
Status writeSecretFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  size_t off = 0;
  // write() may take fewer bytes than asked, so the loop resumes at off until all are written.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so this counts as a failure of the
  // whole write.
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace

std::string dataDirectory() {
  std::string base = getenvOr("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = getenvOr("HOME");
    if (home.empty()) {
      if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/QELMAR-AI";
}

// Works upwards first: for "/a/b/c" with only "/a" present, it recurses to "/a/b", finds "/a",
// makes b and then c.
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  auto slash = dir.find_last_of('/');
  // A slash at index 0 means the parent is the root, which ends the recursion, as does a name
  // without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(dir.substr(0, slash)); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat() and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

std::string DefaultDBPath() {
  if (std::string env = getenvOr("HOSTDECK_DB"); !env.empty()) return env;
  std::string dir = dataDirectory();
  // Failing to find or make the directory is not an error; the database then goes into the working
  // directory.
  if (dir.empty() || !makeDirs(dir)) return "hostdeck.db";
  return dir + "/hostdeck.db";
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The dot is sought in the file name only: "/data/my.host.db" gives "/data/my.host.key", and
// "/data.d/store" gives "/data.d/store.key".
std::string keyFilePath(const std::string& dbPath) {
  auto slash = dbPath.find_last_of('/');
  std::string base = slash == std::string::npos ? dbPath : dbPath.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot != std::string::npos) base.erase(dot);
  std::string name = base + ".key";
  std::string dir = dirOf(dbPath);
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

Result<MasterKey> resolveMasterKey(const std::string& dbPath, bool databaseHoldsSecrets) {
  std::string keyFile = keyFilePath(dbPath);
  // A key given in the environment stays there: whoever chose to keep it off the disk meant it.
  if (std::string env = getenvOr("HOSTDECK_MASTER_KEY"); !env.empty()) return MasterKey{env, keyFile};
  int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist may lead to a new key. An unreadable one must stop here, or
    // the write below could replace a key still in use.
    if (errno != ENOENT) return sysError("open", keyFile, errno);
    // A new key would make every stored secret unreadable for good; better to stop and say what is missing.
    if (databaseHoldsSecrets) {
      return Error("数据库中已有加密保存的密码或密钥，但找不到主密钥文件 " + keyFile +
                   "：请恢复该文件，或用 HOSTDECK_MASTER_KEY 提供原来的主密钥");
    }
    auto key = crypto::GenerateMasterKey();
    if (!key) return key.error();
    // Saved before it is returned, so nothing gets encrypted under a key that failed to reach the
    // disk.
    if (auto s = writeSecretFile(keyFile, *key); !s) return s.error();
    std::printf("首次运行：已自动生成主密钥并保存到 %s（无需手动配置）\n", keyFile.c_str());
    std::fflush(stdout);
    return MasterKey{*key, keyFile};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read", keyFile, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Trimming keeps a newline added by an editor from becoming part of the key.
  return MasterKey{std::string(trimSpace(text)), keyFile};
}

Result<Bootstrap> New(const std::string& dbPath) {
  auto store = store::Store::Open(dbPath);
  if (!store) return Error::wrap("打开数据库失败: ", store.error());
  auto secrets = (*store)->CountSecrets();
  // A failed count is treated as if secrets existed, so doubt ends in an error and not in a new
  // key.
  auto key = resolveMasterKey(dbPath, !secrets || *secrets > 0);
  if (!key) {
    (*store)->Close();
    return Error::wrap("主密钥初始化失败: ", key.error());
  }
  auto mgr = crypto::Manager::create(key->key);
  if (!mgr) {
    (*store)->Close();
    return Error::wrap("初始化加密失败: ", mgr.error());
  }
  return Bootstrap{std::move(*store), *mgr, key->keyFile};
}

}  // namespace hostdeck::app
