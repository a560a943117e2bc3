// The SFTP v3 codec: exact request bytes, replies decoded from OpenSSH's own sftp-server (spoken to over
// pipes, no SSH needed), and malformed input refused without reading past the packet.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/sftp_protocol.h"
#include "support/peers.h"

// Declared by hand because the test binary calls the fuzz target as an ordinary function. The C
// linkage must match its definition or the link fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace hostdeck::ssh::sftp {
namespace {

// Takes ints so that values above 0x7f can be listed without a narrowing error, and keeps the low
// eight bits of each. Appending one by one preserves zero bytes, where a string built from a
// literal would stop at the first.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(SftpPackets, RequestsHaveTheExactWireForm) {
  // The leading length counts what follows it, not itself: 5 is one type byte plus a four-byte
  // version. INIT carries no request id, unlike the packets below.
  EXPECT_EQ(initPacket(), bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
  // Length 11 is type 1, id 4, string length 4 and the two bytes of "/a".
  EXPECT_EQ(pathPacket(STAT, 7, "/a"), bytes({0, 0, 0, 11, 17, 0, 0, 0, 7, 0, 0, 0, 2, '/', 'a'}));
  // The offset has a different value in each 32-bit half, so truncation to 32 bits or swapped
  // halves would show. 32768 appears as 0x8000.
  EXPECT_EQ(readPacket(1, "h", 0x100000002ULL, 32768),
            bytes({0, 0, 0, 22, 5, 0, 0, 0, 1, 0, 0, 0, 1, 'h', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x80, 0}));
  EXPECT_EQ(writePacket(2, "h", 5, "xy"), bytes({0, 0, 0, 24, 6, 0, 0, 0, 2, 0, 0, 0, 1,   'h',
                                                 0, 0, 0, 0,  0, 0, 0, 5, 0, 0, 0, 2, 'x', 'y'}));
  // Only permissions is set, so the attribute flags word is 4 and a single field follows it: 0644
  // is 0x1a4. The open flags combine to 0x1a, that is 2 for write, 8 for create and 0x10 for
  // truncate.
  Attrs mode;
  mode.permissions = 0644;
  EXPECT_EQ(openPacket(3, "f", kWrite | kCreate | kTruncate, mode),
            bytes({0, 0, 0, 22, 3, 0, 0, 0, 3, 0, 0, 0, 1, 'f', 0, 0, 0, 0x1a, 0, 0, 0, 4, 0, 0, 1, 0xa4}));
  EXPECT_EQ(renamePacket(4, "a", "b"),
            bytes({0, 0, 0, 15, 18, 0, 0, 0, 4, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}));
}

TEST(SftpPackets, RepliesDecode) {
  // parseReply takes a body whose length prefix is already removed, so the type byte comes first.
  // The last four zeros are an empty language tag.
  auto status = parseReply(bytes({101, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 2, 'n', 'o', 0, 0, 0, 0}));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->id, 9u);
  EXPECT_EQ(status->code, NO_SUCH_FILE);
  EXPECT_EQ(status->message, "no");
  // A version 3 server may end a STATUS after its code.
  auto bare = parseReply(bytes({101, 0, 0, 0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, OK);

  // The flags word 0x80000007 announces which attribute fields follow, in fixed order. Mode bytes
  // 0x41ed are octal 040755, a directory. The times bit, 8, is clear, so mtime must stay unset
  // rather than become zero.
  std::string name = bytes({104, 0,    0,    0, 5,    0, 0, 0,  1, 0, 0, 0,   1, 'x', 0, 0, 0,
                            0,   0x80, 0,    0, 0x07,  // size, uid/gid, permissions, extended
                            0,   0,    0,    0, 0,    0, 0, 42, 0, 0, 0, 1,   0, 0,   0, 2, 0,
                            0,   0x41, 0xed, 0, 0,    0, 1, 0,  0, 0, 1, 'k', 0, 0,   0, 1, 'v'});
  auto names = parseReply(name);
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->names.size(), 1u);
  EXPECT_EQ(names->names[0].filename, "x");
  EXPECT_EQ(*names->names[0].attrs.size, 42u);
  EXPECT_EQ(*names->names[0].attrs.permissions, 040755u);
  EXPECT_TRUE(names->names[0].attrs.isDir());
  EXPECT_FALSE(names->names[0].attrs.mtime.has_value());

  // Every cut of a valid packet is refused, never read past.
  for (size_t cut = 0; cut < name.size(); ++cut) EXPECT_FALSE(parseReply(name.substr(0, cut))) << cut;
}

// The length and count cases promise more than the body holds, such as nine string bytes with one
// present, or 0x7fffffff names with none. Each must come back as an error.
TEST(SftpPackets, MalformedRepliesAreRefused) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"unknown type", bytes({77, 0, 0, 0, 1})},
      {"string longer than the packet", bytes({103, 0, 0, 0, 1, 0, 0, 0, 9, 'a'})},
      {"NAME count beyond the packet", bytes({104, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff})},
      {"extended attribute count beyond the packet", bytes({105, 0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0, 5})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseReply(c.body)) << c.what;
}

TEST(SftpPackets, FramerCutsAStreamFedByteByByte) {
  std::string stream =
      pathPacket(STAT, 1, "/x") + initPacket() + writePacket(2, "hh", 0, std::string(3000, 'z'));
  Framer f;
  std::vector<std::string> bodies;
  // Single-byte feeding splits every length prefix and body at each possible place, so the framer
  // has to keep partial input between calls.
  for (char c : stream) {
    f.feed(std::string_view(&c, 1));
    // next() has three outcomes: an error, an empty optional when more bytes are needed, or one
    // body without its prefix. Draining until empty catches a packet delivered twice.
    for (;;) {
      auto b = f.next();
      ASSERT_TRUE(b);
      if (!b->has_value()) break;
      bodies.push_back(**b);
    }
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], initPacket().substr(4));
  // Type, id, handle length, handle "hh", offset, data length and data: 3023 bytes.
  EXPECT_EQ(bodies[2].size(), 1u + 4 + 4 + 2 + 8 + 4 + 3000);
  EXPECT_EQ(f.buffered(), 0u);

  // Only the four prefix bytes are fed, so a bad length must be refused at once, without waiting
  // for a body.
  for (auto len : {bytes({0, 0, 0, 0}), bytes({0, 0x10, 0, 1})}) {  // empty, and 1 MiB + 1
    Framer bad;
    bad.feed(len);
    EXPECT_FALSE(bad.next());
  }
}

// OpenSSH's sftp-server on two pipes, in a directory of the test's own.
class SftpServerProcess {
 public:
  static constexpr const char* kPath = "/usr/lib/openssh/sftp-server";

  explicit SftpServerProcess(const std::filesystem::path& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept the write end of its own input, it would never see end of file when the
      // parent closes to_, and the destructor would hang in waitpid.
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(kPath, kPath, "-e", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and buffered output inherited
      // from the test process; the parent then sees the pipe close.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The order matters: closing to_ ends the server's input, which makes it exit, and only then can
  // waitpid return.
  ~SftpServerProcess() {
    close(to_);
    close(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

  // Sends one request and returns the next reply.
  Reply call(const std::string& packet) {
    EXPECT_EQ(write(to_, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    return next();
  }
  // Leaves the reply unread, so each send needs a matching next() before call() is used again;
  // call() returns whichever reply comes first, without checking its id.
  void send(const std::string& packet) {
    EXPECT_EQ(write(to_, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }
  // Asks the framer before polling, since one read may have brought several replies and waiting
  // for more would time out. Failures throw because gtest's ASSERT macros need a void function.
  Reply next() {
    for (;;) {
      auto b = framer_.next();
      if (!b) throw std::runtime_error(b.error().message());
      if (b->has_value()) {
        captured.push_back(**b);
        auto r = parseReply(**b);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) throw std::runtime_error("sftp-server did not answer");
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("sftp-server closed its output");
      framer_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  std::vector<std::string> captured;  // every reply body, for the malformed-input replay

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  Framer framer_;
};

TEST(SftpPackets, OpenSshSftpServerUnderstandsUsAndWeUnderstandIt) {
  if (access(SftpServerProcess::kPath, X_OK) != 0)
    GTEST_SKIP() << SftpServerProcess::kPath << " is not installed";
  test::TempDir dir("hostdeck-sftp-codec");
  std::filesystem::create_directory(dir.path() / "sub");
  test::writeFile(dir.file("hello world.txt"), "hello, sftp\n", 0640);
  SftpServerProcess srv(dir.path());

  auto version = srv.call(initPacket());
  EXPECT_EQ(version.type, VERSION);
  EXPECT_EQ(version.version, 3u);
  EXPECT_TRUE(std::any_of(version.extensions.begin(), version.extensions.end(),
                          [](const auto& e) { return e.first == kPosixRename; }));

  // Compared with the canonical path because the temporary directory may be reached through a
  // symlink, which the server resolves.
  auto real = srv.call(pathPacket(REALPATH, 1, "."));
  ASSERT_EQ(real.type, NAME);
  ASSERT_EQ(real.names.size(), 1u);
  EXPECT_EQ(real.names[0].filename, std::filesystem::canonical(dir.path()).string());

  auto dirHandle = srv.call(pathPacket(OPENDIR, 2, dir.path().string()));
  ASSERT_EQ(dirHandle.type, HANDLE);
  std::vector<std::string> listed;
  // A listing may span several pages, so READDIR repeats on the same handle until a STATUS ends
  // it.
  for (uint32_t id = 3;; ++id) {
    auto page = srv.call(handlePacket(READDIR, id, dirHandle.data));
    if (page.type == STATUS) {
      EXPECT_EQ(page.code, END_OF_FILE);
      break;
    }
    ASSERT_EQ(page.type, NAME);
    for (auto& n : page.names) {
      listed.push_back(n.filename);
      if (n.filename == "sub") {
        EXPECT_TRUE(n.attrs.isDir());
      }
      if (n.filename == "hello world.txt") {
        EXPECT_EQ(*n.attrs.size, 12u);
        EXPECT_EQ(*n.attrs.permissions & 0777, 0640u);
      }
    }
  }
  // The server returns entries in no promised order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "hello world.txt", "sub"}));
  EXPECT_EQ(srv.call(closePacket(50, dirHandle.data)).code, OK);

  // Many writes in flight before any answer: the server answers each, in order, with its id.
  Attrs mode;
  mode.permissions = 0600;
  auto file = srv.call(openPacket(60, (dir.path() / "out.bin").string(), kWrite | kCreate | kTruncate, mode));
  ASSERT_EQ(file.type, HANDLE);
  std::string content;
  // Each 4096-byte piece has its own letter, 'a' to 'p', so a piece written at the wrong offset
  // changes the final content.
  for (uint32_t i = 0; i < 16; ++i) {
    std::string piece(4096, static_cast<char>('a' + i));
    srv.send(writePacket(100 + i, file.data, static_cast<uint64_t>(i) * 4096, piece));
    content += piece;
  }
  for (uint32_t i = 0; i < 16; ++i) {
    auto st = srv.next();
    EXPECT_EQ(st.type, STATUS);
    EXPECT_EQ(st.id, 100 + i);
    EXPECT_EQ(st.code, OK) << st.message;
  }
  EXPECT_EQ(srv.call(closePacket(200, file.data)).code, OK);
  EXPECT_EQ(test::readFile(dir.file("out.bin")), content);

  auto stat = srv.call(pathPacket(STAT, 201, (dir.path() / "out.bin").string()));
  ASSERT_EQ(stat.type, ATTRS);
  EXPECT_EQ(*stat.attrs.size, content.size());
  EXPECT_EQ(*stat.attrs.permissions & 0777, 0600u);

  auto reader = srv.call(openPacket(202, (dir.path() / "out.bin").string(), kRead));
  ASSERT_EQ(reader.type, HANDLE);
  // Offset 61450 leaves 4086 of the 65536 bytes, all from the last piece. Asking for 32768 there
  // gives a short read, not an error; only a read starting at the end reports END_OF_FILE.
  auto data = srv.call(readPacket(203, reader.data, 4096 * 15 + 10, 32768));
  ASSERT_EQ(data.type, DATA);
  EXPECT_EQ(data.data, std::string(4086, 'p'));
  auto eof = srv.call(readPacket(204, reader.data, content.size(), 10));
  EXPECT_EQ(eof.code, END_OF_FILE);

  auto missing = srv.call(pathPacket(STAT, 205, (dir.path() / "nope").string()));
  EXPECT_EQ(missing.type, STATUS);
  EXPECT_EQ(missing.code, NO_SUCH_FILE);
  EXPECT_EQ(
      srv.call(renamePacket(206, (dir.path() / "out.bin").string(), (dir.path() / "moved").string())).code,
      OK);
  EXPECT_TRUE(std::filesystem::exists(dir.file("moved")));
  // The plain rename refuses an existing target; the extension replaces it.
  test::writeFile(dir.file("other"), "x", 0600);
  EXPECT_EQ(srv.call(renamePacket(207, dir.file("other").string(), dir.file("moved").string())).code,
            FAILURE);
  EXPECT_EQ(srv.call(posixRenamePacket(208, dir.file("other").string(), dir.file("moved").string())).code,
            OK);
  EXPECT_EQ(test::readFile(dir.file("moved")), "x");

  // The fuzz target's checks over every cut and byte flip of the real replies, framed as the server sent
  // them.
  for (const auto& body : srv.captured) {
    // Captured bodies lack their prefix, so it is rebuilt with the high byte first: a size of 300
    // becomes 0, 0, 1, 0x2c.
    std::string framed(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    framed += body;
    for (size_t cut = 0; cut <= framed.size(); ++cut)
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(framed.data()), cut);
    // Flipping stops after 64 bytes, which bounds the work while covering the prefix, type, id and
    // leading counts.
    for (size_t i = 0; i < framed.size() && i < 64; ++i) {
      std::string flipped = framed;
      flipped[i] = static_cast<char>(flipped[i] ^ 0xff);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size());
    }
  }
}

}  // namespace
}  // namespace hostdeck::ssh::sftp
