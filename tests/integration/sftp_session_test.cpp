// The SFTP file operations against the real OpenSSH server.
#include <sys/stat.h>

#include <filesystem>

#include "integration/ssh_fixture.h"
#include "ssh/dial.h"
#include "ssh/sftp.h"
#include "support/paths.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SftpSessionTest : public sshtest::SshSuite {
 protected:
  void SetUp() override {
    SshSuite::SetUp();
    if (IsSkipped()) return;
    auto c = dialWithKey();
    ASSERT_TRUE(c);
    auto s = newSftpSession(c, ctx());
    ASSERT_TRUE(s) << s.error().message();
    sf_ = std::move(*s);
    ::chmod(dir_.path().c_str(), 0777);
  }
  Context ctx() { return Context::withTimeout(Context::background(), 30s); }
  std::string at(const std::string& name) { return (dir_.path() / name).string(); }

  std::unique_ptr<SFTP> sf_;
  test::TempDir dir_{"hostdeck-sftp-session"};
};

TEST_F(SftpSessionTest, ListingPutsDirectoriesFirstThenNamesIgnoringCase) {
  test::writeFile(at("b"), "bb", 0600);
  test::writeFile(at("A"), "a");
  test::writeFile(at("a"), "aaa");
  fs::create_directory(at("c"));
  fs::create_directory_symlink(at("c"), at("link-to-dir"));
  auto files = sf_->List(ctx(), dir_.path().string());
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> names;
  for (auto& f : *files) names.push_back(f.Name);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "c");
  EXPECT_TRUE((names[1] == "A" && names[2] == "a") || (names[1] == "a" && names[2] == "A"));
  EXPECT_EQ(names[3], "b");
  EXPECT_EQ(names[4], "link-to-dir");
  EXPECT_TRUE((*files)[0].IsDir);
  EXPECT_FALSE((*files)[4].IsDir);  // a link to a directory is not a directory
  EXPECT_EQ((*files)[3].Size, 2);
  EXPECT_EQ((*files)[3].Mode, 0600u);
  EXPECT_FALSE(sf_->List(ctx(), at("missing")));
}

TEST_F(SftpSessionTest, RemovingATreeRemovesLinksWithoutFollowingThem) {
  test::TempDir outside("hostdeck-sftp-outside");
  test::writeFile(outside.file("keep.txt"), "keep");
  fs::create_directories(at("tree/x/y"));
  test::writeFile(at("tree/one"), "1");
  test::writeFile(at("tree/x/two"), "2");
  test::writeFile(at("tree/x/y/three"), "3");
  fs::create_directory_symlink(outside.path(), at("tree/x/out"));
  // The test runs as root and the server as the test account, which must be able to empty these folders.
  for (const char* d : {"tree", "tree/x", "tree/x/y"}) fs::permissions(at(d), fs::perms::all);
  auto removed = sf_->Remove(ctx(), at("tree"));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(test::readFile(outside.file("keep.txt")), "keep");
  // A link to a directory given directly is removed as a link.
  fs::create_directory_symlink(outside.path(), at("direct"));
  removed = sf_->Remove(ctx(), at("direct"));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("direct"))));
  EXPECT_TRUE(fs::exists(outside.file("keep.txt")));
  EXPECT_FALSE(sf_->Remove(ctx(), at("nothing-here")));
}

TEST_F(SftpSessionTest, FilesAreWrittenReadRenamedAndChanged) {
  ASSERT_TRUE(sf_->Mkdir(ctx(), at("d")));
  EXPECT_FALSE(sf_->Mkdir(ctx(), at("d")));  // exists already
  auto w = sf_->CreateWriter(ctx(), at("d/f.txt"));
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->WriteAt(ctx(), "world", 6));
  ASSERT_TRUE((*w)->WriteAt(ctx(), "hello ", 0));
  auto info = (*w)->Stat(ctx());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 11);
  ASSERT_TRUE((*w)->Close(ctx()));
  EXPECT_EQ(test::readFile(at("d/f.txt")), "hello world");

  ASSERT_TRUE(sf_->Rename(ctx(), at("d/f.txt"), at("d/g.txt")));
  test::writeFile(at("d/h.txt"), "new", 0600);
  test::writeFile(at("d/i.txt"), "old", 0600);
  EXPECT_FALSE(sf_->Rename(ctx(), at("d/h.txt"), at("d/i.txt")));  // never over an existing file
  ASSERT_TRUE(sf_->ReplaceRename(ctx(), at("d/h.txt"), at("d/i.txt")));
  EXPECT_EQ(test::readFile(at("d/i.txt")), "new");
  ASSERT_TRUE(sf_->Chmod(ctx(), at("d/g.txt"), 0604));
  struct stat st {};
  ASSERT_EQ(::stat(at("d/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);

  auto r = sf_->OpenReader(ctx(), at("d/g.txt"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, 11);
  std::string got;
  ASSERT_TRUE(r->first->ReadAll(ctx(), 6, [&](std::string_view d) {
    got.append(d);
    return Status{};
  }));
  EXPECT_EQ(got, "world");
  EXPECT_FALSE(sf_->OpenReader(ctx(), at("d/none")));

  fs::create_symlink(at("d/g.txt"), at("d/ln"));
  auto viaLink = sf_->Stat(ctx(), at("d/ln"));
  auto link = sf_->Lstat(ctx(), at("d/ln"));
  ASSERT_TRUE(viaLink && link);
  EXPECT_FALSE(viaLink->IsLink);
  EXPECT_EQ(viaLink->Size, 11);
  EXPECT_TRUE(link->IsLink);
}

// Requests are sent by the connection's loop, woken by whoever submits one; the loop also runs libssh's own
// calls, which poll the same descriptors. Reading a file keeps requests coming while the loop works, and a
// wake-up it missed would leave the last ones unsent on an idle connection until the deadline.
TEST_F(SftpSessionTest, EveryRequestGoesOutWhileTheLoopIsBusy) {
  const std::string content(2 * 1024 * 1024 + 1, 'o');
  test::writeFile(at("f"), content);
  int reads = 0;
  std::string failure;
  for (auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;
       ++reads) {
    auto deadline = Context::withTimeout(Context::background(), 5s);
    auto r = sf_->OpenReader(deadline, at("f"));
    if (!r) {
      failure = r.error().message();
      break;
    }
    // Every other read stops early, leaving requests in flight to be collected.
    size_t got = 0, stopAt = reads % 2 == 0 ? content.size() : content.size() - 1;
    auto st = r->first->ReadAll(deadline, 0, [&](std::string_view d) -> Status {
      got += d.size();
      return got >= stopAt ? Status(Error("enough")) : Status{};
    });
    auto closed = r->first->Close(deadline);
    if (st || st.error().message() != "enough" || !closed) {
      failure = !closed ? closed.error().message() : st ? "the read ended early" : st.error().message();
      break;
    }
  }
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
  EXPECT_GT(reads, 20);
}

// A server that never ends a listing or a read (tests/support/hostile_sftp.py behind a real sshd): each call
// ends with an error well within its deadline, and memory stays bounded by the entry cap.
TEST(HostileSftpServer, ListingsAndReadsThatNeverEndAreCutOff) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer server(test::SshServer::Listen::Localhost, 10,
                         std::string("/usr/bin/python3 ") + hostdeck::test::sourceDir() + "/tests/support/hostile_sftp.py");
  ssh::Credential cred{server.host(), server.port(), server.user()};
  cred.KeyPEM = test::readFile(server.ed25519KeyPath());
  ssh::KnownHosts hosts;  // in memory: the first key seen is trusted
  auto client = ssh::Dial(Context::background(), 5s, cred, hosts);
  ASSERT_TRUE(client) << client.error().message();
  auto ctx = Context::withTimeout(Context::background(), 60s);
  auto sf = newSftpSession(*client, ctx);
  ASSERT_TRUE(sf) << sf.error().message();

  auto empty = (*sf)->List(ctx, "/empty-pages");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("answering the directory read with nothing"), std::string::npos);

  auto endless = (*sf)->List(ctx, "/endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "目录条目过多（超过 250000 个）");

  auto reader = (*sf)->OpenReader(ctx, "/empty-data");
  ASSERT_TRUE(reader) << reader.error().message();
  size_t got = 0;
  auto read = reader->first->ReadAll(ctx, 0, [&](std::string_view d) {
    got += d.size();
    return Status{};
  });
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("no data"), std::string::npos) << read.error().message();
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(ctx.done());  // each ended by its cap, not by the deadline
}

TEST(SftpListing, SortsDirectoriesFirstByLowerCasedName) {
  std::vector<SFTPFile> f{{"b"}, {"Zed", 0, 0, {}, true}, {"a"}, {"B2"}, {"alpha", 0, 0, {}, true}};
  sortListing(f);
  std::vector<std::string> names;
  for (auto& x : f) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "a", "b", "B2"}));
}

}  // namespace
