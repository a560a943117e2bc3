#pragma once
// The file operations the file manager needs on a server, over one SFTP session: the `SFTP` interface and
// its implementation over an SftpChannel (`sftpSession`). Paths are remote paths, passed on unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/sftp_protocol.h"

namespace hostdeck::ssh {

class SftpChannel;

// The kind of the error of an operation on a path that does not exist.
inline constexpr const char* kKindNoSuchFile = "sftp-no-such-file";

struct SFTPFile {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;  // the nine permission bits only
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;  // of the entry itself: a link to a directory is not one
  std::string Owner;   // filled in by the file API
};

// The attributes of a file as a stat answers them.
struct FileInfo {
  int64_t Size = 0;
  uint32_t Mode = 0;  // with the type bits
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
  bool IsLink = false;
};

class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  virtual Result<size_t> WriteAt(const Context& ctx, std::string_view data, uint64_t offset) = 0;
  virtual Result<FileInfo> Stat(const Context& ctx) = 0;
  // Streams the file from `offset` to its end to `out`, in order.
  virtual Status ReadAll(const Context& ctx, uint64_t offset,
                         const std::function<Status(std::string_view)>& out) = 0;
  virtual Status Close(const Context& ctx) = 0;
};

class SFTP {
 public:
  virtual ~SFTP() = default;
  // Sorted with directories first, then by name compared after lower-casing (byte order).
  virtual Result<std::vector<SFTPFile>> List(const Context& ctx, const std::string& path) = 0;
  virtual Status Mkdir(const Context& ctx, const std::string& path) = 0;
  // A file or link, or a directory with everything below it (links are removed, never followed).
  virtual Status Remove(const Context& ctx, const std::string& path) = 0;
  // Refuses an existing target (SFTP's own rename).
  virtual Status Rename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // Replaces an existing target atomically where the server can (OpenSSH's posix-rename); elsewhere the
  // plain rename.
  virtual Status ReplaceRename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // Opened for reading, with the size from a stat of the open file.
  virtual Result<std::pair<std::unique_ptr<RemoteFile>, int64_t>> OpenReader(const Context& ctx,
                                                                             const std::string& path) = 0;
  virtual Result<std::unique_ptr<RemoteFile>> CreateWriter(const Context& ctx, const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const Context& ctx, const std::string& path) = 0;  // follows links
  // The absolute form of `path` as the server resolves it ("." is the login's home directory).
  virtual Result<std::string> RealPath(const Context& ctx, const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const Context& ctx, const std::string& path) = 0;
  virtual Result<std::unique_ptr<RemoteFile>> OpenFile(const Context& ctx, const std::string& path,
                                                       uint32_t flags) = 0;
  virtual Status Chmod(const Context& ctx, const std::string& path, uint32_t mode) = 0;
  // Ends the SFTP session and closes its SSH connection.
  virtual Status Close() = 0;
};

// The SFTP session on a dedicated connection: opens the channel on `client` and owns the connection.
Result<std::unique_ptr<SFTP>> newSftpSession(std::shared_ptr<Client> client, const Context& ctx);

// Directories first, then by lower-cased name.
void sortListing(std::vector<SFTPFile>& files);

}  // namespace hostdeck::ssh
