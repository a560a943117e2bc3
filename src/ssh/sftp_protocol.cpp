/*
 * Translates between SFTP packets and C++ values. For sending, a Packet appends big-endian fields
 * behind a space kept for the length, and done() fills that in and gives up the bytes; the request
 * builders are chains of these calls. For receiving, Framer cuts whole packet bodies out of the
 * byte stream and parseReply() reads one body through a Reader, which refuses to read past its
 * end. Nothing here locks, so a Framer shared between threads needs its owner's lock.
 */
#include "ssh/sftp_protocol.h"

namespace hostdeck::ssh::sftp {

// A packet built without an id, as INIT is, has its first field right after the type byte.
Packet::Packet(Type type, std::optional<uint32_t> id) {
  buf_.assign(4, '\0');  // the length, filled in by done()
  u8(type);
  if (id) u32(*id);
}

Packet& Packet::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Packet& Packet::u32(uint32_t v) {
  // The most significant byte goes first whatever the host's byte order: 32768 becomes 00 00 80
  // 00.
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

Packet& Packet::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Packet& Packet::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Packet& Packet::attrs(const Attrs& a) {
  // One flag stands for both halves of a pair, so a uid without a gid, or an atime without an
  // mtime, is left out silently. The fields carry no tags; their order must match the one in
  // Reader::attrs().
  uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                   (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0);
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
  return *this;
}

// The length leaves out its own four bytes: a CLOSE with a 4-byte handle states 1 + 4 + 4 + 4 = 13
// and is 17 bytes long. The buffer is moved out, so this must be the last call on a packet.
std::string Packet::done() {
  uint32_t n = static_cast<uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return std::move(buf_);
}

std::string initPacket() {
  return Packet(INIT, std::nullopt).u32(kVersion).done();
}

std::string openPacket(uint32_t id, std::string_view path, uint32_t flags, const Attrs& attrs) {
  return Packet(OPEN, id).str(path).u32(flags).attrs(attrs).done();
}

std::string closePacket(uint32_t id, std::string_view handle) {
  return handlePacket(CLOSE, id, handle);
}

std::string readPacket(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
  return Packet(READ, id).str(handle).u64(offset).u32(length).done();
}

std::string writePacket(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
  return Packet(WRITE, id).str(handle).u64(offset).str(data).done();
}

std::string pathPacket(Type type, uint32_t id, std::string_view path) {
  return Packet(type, id).str(path).done();
}

std::string handlePacket(Type type, uint32_t id, std::string_view handle) {
  return Packet(type, id).str(handle).done();
}

std::string mkdirPacket(uint32_t id, std::string_view path, const Attrs& attrs) {
  return Packet(MKDIR, id).str(path).attrs(attrs).done();
}

std::string setstatPacket(uint32_t id, std::string_view path, const Attrs& attrs) {
  return Packet(SETSTAT, id).str(path).attrs(attrs).done();
}

std::string renamePacket(uint32_t id, std::string_view from, std::string_view to) {
  return Packet(RENAME, id).str(from).str(to).done();
}

std::string posixRenamePacket(uint32_t id, std::string_view from, std::string_view to) {
  // An extended request names its extension in the first string, ahead of that extension's own
  // fields.
  return Packet(EXTENDED, id).str(kPosixRename).str(from).str(to).done();
}

namespace {

// Reads fields off a packet body; every read checks that the bytes are there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool u8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (s_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s_[i]);
    s_.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool str(std::string& v) {
    uint32_t n = 0;
    // The length comes from the server, so it is checked against the bytes left behind the prefix
    // before anything is copied.
    if (!u32(n) || n > s_.size()) return false;
    v.assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }
  bool attrs(Attrs& a) {
    uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
      uint64_t v = 0;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & kAttrUidGid) {
      uint32_t uid = 0, gid = 0;
      if (!u32(uid) || !u32(gid)) return false;
      a.uid = uid, a.gid = gid;
    }
    if (flags & kAttrPermissions) {
      uint32_t v = 0;
      if (!u32(v)) return false;
      a.permissions = v;
    }
    if (flags & kAttrTimes) {
      uint32_t at = 0, mt = 0;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at, a.mtime = mt;
    }
    // These pairs are read only to step over them: in a NAME reply the next entry starts right
    // behind.
    if (flags & kAttrExtended) {
      uint32_t count = 0;
      if (!u32(count)) return false;
      std::string type, data;
      for (uint32_t i = 0; i < count; ++i) {
        if (!str(type) || !str(data)) return false;  // a bogus count runs out of bytes here
      }
    }
    return true;
  }
  size_t left() const { return s_.size(); }

 private:
  std::string_view s_;
};

}  // namespace

Result<Reply> parseReply(std::string_view body) {
  Reader r(body);
  Reply out;
  if (!r.u8(out.type)) return Error("sftp: empty packet");
  // VERSION has no request id, so it must be handled before the id is read; its extensions fill
  // the rest of the packet.
  if (out.type == VERSION) {
    if (!r.u32(out.version)) return Error("sftp: short VERSION packet");
    while (r.left() > 0) {
      std::string name, data;
      if (!r.str(name) || !r.str(data)) return Error("sftp: bad VERSION extension");
      out.extensions.emplace_back(std::move(name), std::move(data));
    }
    return out;
  }
  if (!r.u32(out.id)) return Error("sftp: packet without a request id");
  switch (out.type) {
    case STATUS:
      if (!r.u32(out.code)) return Error("sftp: short STATUS packet");
      // Servers of protocol version 3 may leave out the message and language tag.
      if (r.left() > 0 && !r.str(out.message)) return Error("sftp: bad STATUS message");
      return out;
    case HANDLE:
      if (!r.str(out.data)) return Error("sftp: short HANDLE packet");
      return out;
    case DATA:
      if (!r.str(out.data)) return Error("sftp: short DATA packet");
      return out;
    case ATTRS:
      if (!r.attrs(out.attrs)) return Error("sftp: short ATTRS packet");
      return out;
    case NAME: {
      uint32_t count = 0;
      if (!r.u32(count)) return Error("sftp: short NAME packet");
      // Each entry takes at least 12 bytes, so a count larger than that allows is a lie.
      if (count > r.left() / 12) return Error("sftp: NAME count larger than the packet");
      // The check above bounds this allocation: with 120 bytes left, a count over 10 is refused.
      // The 12 bytes are two empty strings and a flags word, four bytes each.
      out.names.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!r.str(e.filename) || !r.str(e.longname) || !r.attrs(e.attrs))
          return Error("sftp: short NAME entry");
        out.names.push_back(std::move(e));
      }
      return out;
    }
    case EXTENDED_REPLY:
      return out;
    default:
      return Error("sftp: unexpected packet type " + std::to_string(out.type));
  }
}

// Answers one packet body without its length, nullopt while the packet is incomplete, or an error.
// An incomplete packet is left in place, so the caller can feed more bytes and call again. Several
// packets may arrive together, so the caller repeats the call until it gets nullopt.
Result<std::optional<std::string>> Framer::next() {
  if (buf_.size() - pos_ < 4) return std::optional<std::string>();
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(buf_[pos_ + i]);
  if (n == 0 || n > kMaxPacket) return Error("sftp: packet length " + std::to_string(n) + " out of range");
  if (buf_.size() - pos_ - 4 < n) return std::optional<std::string>();
  std::string body = buf_.substr(pos_ + 4, n);
  pos_ += 4 + n;
  // Drop what was consumed once it is most of the buffer, so the buffer does not grow without end.
  if (pos_ > buf_.size() / 2) {
    // Erasing moves the remaining bytes to the front, so it is put off: of 100 buffered bytes, 40
    // consumed ones stay, while 60 are dropped and 40 moved.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(body));
}

std::string statusText(uint32_t code) {
  switch (code) {
    case OK:
      return "ok";
    case END_OF_FILE:
      return "end of file";
    case NO_SUCH_FILE:
      return "no such file";
    case PERMISSION_DENIED:
      return "permission denied";
    case FAILURE:
      return "failure";
    case BAD_MESSAGE:
      return "bad message";
    case NO_CONNECTION:
      return "no connection";
    case CONNECTION_LOST:
      return "connection lost";
    case OP_UNSUPPORTED:
      return "operation unsupported";
    default:
      // A code outside the list keeps its number, so 42 reads "status 42".
      return "status " + std::to_string(code);
  }
}

}  // namespace hostdeck::ssh::sftp
