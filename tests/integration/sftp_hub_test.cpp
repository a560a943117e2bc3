// The SFTP session hub against the real OpenSSH server: sessions cached per prefix and credential, one kept
// when two requests dial at once, operations under the caller's cancellation, connection errors and idle
// sessions dropping their session, prefix close, and chunked uploads with their commit, fallback and abort.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "api/files/sftp_hub.h"
#include "integration/ssh_fixture.h"
#include "ssh/errors.h"

using namespace hostdeck;
using namespace hostdeck::api;
using namespace std::chrono_literals;

namespace {

Status listRoot(ssh::SFTP& sf) {
  auto r = sf.List(Context::background(), "/");
  return r ? Status{} : Status(r.error());
}

class SftpHubTest : public sshtest::SshSuite {
 protected:
  Context ctx(std::chrono::milliseconds d = 20s) { return Context::withTimeout(Context::background(), d); }
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
};

TEST_F(SftpHubTest, SessionsAreCachedPerPrefixAndCredentialAndClosedByPrefix) {
  sftpHub hub;
  auto a = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(a) << a.error().message();
  auto again = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(again);
  EXPECT_EQ(*a, *again);
  auto other = hub.acquire(ctx(), "srv:1:", passwordCred());  // another secret: another session
  auto ten = hub.acquire(ctx(), "srv:10:", keyCred());
  ASSERT_TRUE(other && ten);
  EXPECT_NE(*other, *a);
  EXPECT_EQ(hub.size(), 3u);
  EXPECT_TRUE(hub.run(ctx(), *a, listRoot));

  hub.closePrefix("srv:1:");
  EXPECT_EQ(hub.size(), 1u);  // srv:10: stays
  // A closed session fails its next operation with a connection error.
  auto dead = hub.run(ctx(), *a, listRoot);
  EXPECT_FALSE(dead);
  auto refused = hub.run(ctx(), *ten, [](ssh::SFTP& sf) { return sf.Mkdir(Context::background(), "/"); });
  EXPECT_FALSE(refused);
  EXPECT_EQ(hub.size(), 1u);  // a refusal is not a connection error
}

TEST_F(SftpHubTest, TwoRequestsDialingAtOnceKeepOneSession) {
  std::atomic<int> dials{0};
  sftpHub hub([&](const Context& c, const ssh::Credential& cred,
                  std::chrono::milliseconds t) -> Result<std::unique_ptr<ssh::SFTP>> {
    ++dials;
    std::this_thread::sleep_for(300ms);  // both find no session before either stores one
    auto client = ssh::Dial(c, t, cred);
    if (!client) return client.error();
    return ssh::newSftpSession(*client, c);
  });
  std::shared_ptr<sftpEntry> got[2];
  std::thread t1([&] { got[0] = *hub.acquire(ctx(), "srv:2:", keyCred()); });
  std::thread t2([&] { got[1] = *hub.acquire(ctx(), "srv:2:", keyCred()); });
  t1.join();
  t2.join();
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_TRUE(hub.run(ctx(), got[0], listRoot));
}

TEST_F(SftpHubTest, AStuckOperationCostsTheSessionNotTheRequest) {
  sftpHub hub;
  auto e = hub.acquire(ctx(), "srv:3:", keyCred());
  ASSERT_TRUE(e);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto start = std::chrono::steady_clock::now();
  auto st = hub.run(ctx(300ms), *e, [released](ssh::SFTP&) {
    released.wait();
    return Status{};
  });
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(hub.size(), 0u);
  release.set_value();

  // Connection errors drop the session; other failures keep it.
  auto f = hub.acquire(ctx(), "srv:3:", keyCred());
  ASSERT_TRUE(f);
  EXPECT_NE(*f, *e);
  EXPECT_FALSE(hub.run(ctx(), *f, [](ssh::SFTP&) -> Status { return Error("sftp: No such file"); }));
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_FALSE(
      hub.run(ctx(), *f, [](ssh::SFTP&) -> Status { return Error("read: connection reset by peer"); }));
  EXPECT_EQ(hub.size(), 0u);
}

TEST_F(SftpHubTest, IdleSessionsAreReaped) {
  sftpHub hub({}, 200ms, 50ms);
  auto e = hub.acquire(ctx(), "quick:tok:", passwordCred());
  ASSERT_TRUE(e);
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_TRUE(eventually([&] { return hub.size() == 0; }));
}

// Uploads write into a folder of their own that the server's account may use.
class SftpUploadTest : public SftpHubTest {
 protected:
  void SetUp() override {
    SftpHubTest::SetUp();
    if (IsSkipped()) return;
    ::chmod(dir_.path().c_str(), 0777);
  }
  std::string at(const std::string& name) { return (dir_.path() / name).string(); }
  // Names in the folder that look like upload leftovers.
  std::vector<std::string> leftovers(const std::string& dir = {}) {
    std::vector<std::string> out;
    for (auto& e :
         std::filesystem::directory_iterator(dir.empty() ? dir_.path() : std::filesystem::path(dir))) {
      auto n = e.path().filename().string();
      if (n.find(".uploading-") != std::string::npos) out.push_back(n);
    }
    return out;
  }
  // Uploads `pieces` (offset, bytes) announcing `total`, without committing.
  std::shared_ptr<uploadSession> upload(sftpHub& hub, const std::shared_ptr<sftpEntry>& e,
                                        const std::string& target, int64_t total,
                                        std::vector<std::pair<int64_t, std::string>> pieces) {
    auto up = hub.startUpload(ctx(), e, target, total);
    EXPECT_TRUE(up) << (up ? "" : up.error().message());
    if (!up) return nullptr;
    for (auto& [off, bytes] : pieces) {
      auto st = hub.uploadChunk(ctx(), *up, off, bytes);
      EXPECT_TRUE(st) << st.error().message();
    }
    return *up;
  }
  test::TempDir dir_{"hostdeck-sftp-upload"};
};

TEST_F(SftpUploadTest, PiecesInAnyOrderLandWhole) {
  sftpHub hub;
  auto e = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(e);
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  auto up = upload(hub, *e, at("big name's.bin"), static_cast<int64_t>(content.size()),
                   {{200000, content.substr(200000)},
                    {0, content.substr(0, 100000)},
                    {100000, content.substr(100000, 100000)}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->id.size(), 32u);
  EXPECT_EQ(hub.getUpload(up->id), up);
  EXPECT_EQ(leftovers().size(), 1u);  // the hidden temporary file while the upload runs
  ASSERT_TRUE(hub.commitUpload(ctx(), up));
  EXPECT_EQ(test::readFile(at("big name's.bin")), content);
  struct stat st {};
  ASSERT_EQ(::stat(at("big name's.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // a new file
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(hub.getUpload(up->id), nullptr);
  // A piece or a second commit after the end is refused as an unknown upload.
  EXPECT_TRUE(hub.uploadChunk(ctx(), up, 0, "x").error().is(kKindUploadGone));
  EXPECT_TRUE(hub.commitUpload(ctx(), up).error().is(kKindUploadGone));

  // Over an existing file: its permissions stay.
  auto again = upload(hub, *e, at("keep-mode.txt"), 3, {{0, "new"}});
  test::writeFile(at("keep-mode.txt"), "old", 0600);
  ASSERT_TRUE(hub.commitUpload(ctx(), again));
  EXPECT_EQ(test::readFile(at("keep-mode.txt")), "new");
  ASSERT_EQ(::stat(at("keep-mode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(hub.uploadCount(), 0u);
}

TEST_F(SftpUploadTest, AnIncompleteUploadFailsAtCommitAndLeavesNothing) {
  sftpHub hub;
  auto e = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(e);
  struct Case {
    std::vector<std::pair<int64_t, std::string>> pieces;
    std::string message;
  } cases[] = {
      {{{0, "0123456789"}}, "上传不完整（已接收 10/12 字节）"},
      {{{0, "0123456789"}, {0, "0123456789"}}, "上传不完整（已接收 20/12 字节）"},  // a piece written twice
  };
  for (auto& c : cases) {
    auto up = upload(hub, *e, at("short.txt"), 12, c.pieces);
    ASSERT_TRUE(up);
    auto st = hub.commitUpload(ctx(), up);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(std::filesystem::exists(at("short.txt")));
    EXPECT_EQ(hub.getUpload(up->id), nullptr);
  }
  // Aborting removes the temporary file; an abort of an ended upload changes nothing.
  auto up = upload(hub, *e, at("aborted.txt"), 4, {{0, "ab"}});
  ASSERT_TRUE(up);
  hub.abortUpload(up);
  hub.abortUpload(up);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(hub.uploadCount(), 0u);
}

TEST_F(SftpUploadTest, ACommitThatCannotRenameCopiesOverTheTarget) {
  // A sticky folder: the account may create its temporary file and write the target (mode 666), but not
  // rename over a file another user owns.
  auto sticky = at("sticky");
  std::filesystem::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  test::writeFile(sticky + "/shared.txt", "old content", 0666);
  ::chmod((sticky + "/shared.txt").c_str(), 0666);
  sftpHub hub;
  auto e = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(e);
  auto up = upload(hub, *e, sticky + "/shared.txt", 7, {{0, "updated"}});
  ASSERT_TRUE(up);
  auto st = hub.commitUpload(ctx(), up);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::readFile(sticky + "/shared.txt"), "updated");
  EXPECT_TRUE(leftovers(sticky).empty());
  EXPECT_EQ(hub.uploadCount(), 0u);

  // When the copy fails as well, both reasons are given and the temporary file goes.
  test::writeFile(sticky + "/locked.txt", "locked", 0644);
  auto locked = upload(hub, *e, sticky + "/locked.txt", 3, {{0, "new"}});
  ASSERT_TRUE(locked);
  st = hub.commitUpload(ctx(), locked);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("替换目标文件失败: "), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("（直接覆盖上传也失败: "), std::string::npos) << st.error().message();
  EXPECT_EQ(test::readFile(sticky + "/locked.txt"), "locked");
  EXPECT_TRUE(leftovers(sticky).empty());
}

TEST_F(SftpUploadTest, AServerKilledMidUploadDropsTheSessionAndTheLeftover) {
  std::atomic<uint16_t> port{0};
  sftpHub hub([&](const Context& c, const ssh::Credential& cred,
                  std::chrono::milliseconds t) -> Result<std::unique_ptr<ssh::SFTP>> {
    auto client = ssh::Dial(c, t, cred);
    if (!client) return client.error();
    port = (*client)->localPort();
    return ssh::newSftpSession(*client, c);
  });
  auto e = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(e);
  auto up = upload(hub, *e, at("interrupted.bin"), 8, {{0, "abcd"}});
  ASSERT_TRUE(up);
  { sshtest::Freeze killed(serverPidsFor(port)); }  // the connection's server side dies
  auto st = hub.uploadChunk(ctx(), up, 4, "efgh");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isSFTPConnError(st.error())) << st.error().message();
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_EQ(hub.getUpload(up->id), nullptr);
  // The server itself still works: the leftover is removed over a fresh session.
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(at("interrupted.bin")));
}

TEST_F(SftpUploadTest, StaleUploadsAreReapedButPiecesKeepTheirSessionAlive) {
  sftpHub hub({}, 600ms, 50ms, 300ms);
  auto e = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(e);
  auto active = upload(hub, *e, at("active.bin"), 4, {});
  auto stale = upload(hub, *e, at("stale.bin"), 4, {});
  ASSERT_TRUE(active && stale);
  // Pieces every 100 ms for longer than the session's idle limit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(hub.uploadChunk(ctx(), active, 0, "abcd"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub.getUpload(stale->id), nullptr);  // reaped after 300 ms without a piece
  EXPECT_EQ(leftovers().size(), 1u);
  hub.abortUpload(active);
  EXPECT_TRUE(leftovers().empty());
}

TEST(SftpConnErrors, ByKindAndByText) {
  EXPECT_TRUE(isSFTPConnError(Error("sftp: the channel was closed")));
  EXPECT_TRUE(isSFTPConnError(Error("Connection LOST")));
  EXPECT_TRUE(isSFTPConnError(Error("x", ssh::kKindClosed)));
  EXPECT_FALSE(isSFTPConnError(Error("sftp: Permission denied")));
  EXPECT_FALSE(isSFTPConnError(Error("sftp: No such file")));
}

}  // namespace
