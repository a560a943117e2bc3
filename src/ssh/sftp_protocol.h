#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02), spoken over an SSH "sftp" subsystem
// channel: packets are a 32-bit length, a type byte, a request id (except INIT and VERSION) and fields of
// 32-bit and 64-bit big-endian integers and length-prefixed strings. Pure encoding and decoding, no I/O, so
// the transfer engine can keep many requests in flight from the connection's own loop and the parser can be
// fuzzed on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostdeck::ssh::sftp {

inline constexpr uint32_t kVersion = 3;
// The largest packet accepted from a server (OpenSSH's sftp-server answers at most 256 KiB of data per
// read; names of a directory come in batches). Anything larger is taken as a broken stream.
inline constexpr uint32_t kMaxPacket = 1u << 20;

enum Type : uint8_t {
  INIT = 1,
  VERSION = 2,
  OPEN = 3,
  CLOSE = 4,
  READ = 5,
  WRITE = 6,
  LSTAT = 7,
  FSTAT = 8,
  SETSTAT = 9,
  FSETSTAT = 10,
  OPENDIR = 11,
  READDIR = 12,
  REMOVE = 13,
  MKDIR = 14,
  RMDIR = 15,
  REALPATH = 16,
  STAT = 17,
  RENAME = 18,
  READLINK = 19,
  SYMLINK = 20,
  STATUS = 101,
  HANDLE = 102,
  DATA = 103,
  NAME = 104,
  ATTRS = 105,
  EXTENDED = 200,
  EXTENDED_REPLY = 201,
};

enum Status : uint32_t {
  OK = 0,
  END_OF_FILE = 1,
  NO_SUCH_FILE = 2,
  PERMISSION_DENIED = 3,
  FAILURE = 4,
  BAD_MESSAGE = 5,
  NO_CONNECTION = 6,
  CONNECTION_LOST = 7,
  OP_UNSUPPORTED = 8,
};

// Open flags.
inline constexpr uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreate = 0x08, kTruncate = 0x10,
                          kExclusive = 0x20;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPermissions = 0x04, kAttrTimes = 0x08,
                          kAttrExtended = 0x80000000;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;  // with the file type bits (S_IFDIR, S_IFLNK, ...)
  std::optional<uint32_t> atime, mtime;

  bool isDir() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool isLink() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// One decoded server packet. Which members hold depends on the type.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t version = 0;                                         // VERSION
  std::vector<std::pair<std::string, std::string>> extensions;  // VERSION: name and data of each
  uint32_t code = 0;                                            // STATUS
  std::string message;                                          // STATUS
  std::string data;                                             // HANDLE (the handle), DATA (the bytes)
  std::vector<NameEntry> names;                                 // NAME
  Attrs attrs;                                                  // ATTRS
};

// Encodes one request; the result is a whole packet with its length prefix.
class Packet {
 public:
  Packet(Type type, std::optional<uint32_t> id);
  Packet& u8(uint8_t v);
  Packet& u32(uint32_t v);
  Packet& u64(uint64_t v);
  Packet& str(std::string_view s);
  Packet& attrs(const Attrs& a);
  // The finished packet (the length is filled in).
  std::string done();

 private:
  std::string buf_;
};

// The requests the client sends, as whole packets.
std::string initPacket();
std::string openPacket(uint32_t id, std::string_view path, uint32_t flags, const Attrs& attrs = {});
std::string closePacket(uint32_t id, std::string_view handle);
std::string readPacket(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length);
std::string writePacket(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data);
std::string pathPacket(Type type, uint32_t id,
                       std::string_view path);  // LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH, READLINK
std::string handlePacket(Type type, uint32_t id, std::string_view handle);  // FSTAT, READDIR
std::string mkdirPacket(uint32_t id, std::string_view path, const Attrs& attrs = {});
std::string setstatPacket(uint32_t id, std::string_view path, const Attrs& attrs);
std::string renamePacket(uint32_t id, std::string_view from, std::string_view to);
// OpenSSH's "posix-rename@openssh.com": a rename that replaces an existing target atomically.
inline constexpr const char* kPosixRename = "posix-rename@openssh.com";
std::string posixRenamePacket(uint32_t id, std::string_view from, std::string_view to);

// Decodes one packet body (the bytes after the length prefix). Errors name what was malformed.
Result<Reply> parseReply(std::string_view body);

// Cuts a byte stream into packets: feed what arrives, take whole packet bodies as they complete.
class Framer {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet's body, nothing when more bytes are needed, or an error when the stream announces a
  // packet longer than kMaxPacket (or an empty one): the stream cannot be resynchronised after that.
  Result<std::optional<std::string>> next();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// The text of a status code, for error messages.
std::string statusText(uint32_t code);

}  // namespace hostdeck::ssh::sftp
