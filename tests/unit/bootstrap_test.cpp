/*
 * Tests how the program starts: choosing the database path, finding or creating the master key
 * beside it, and opening the store with a cipher made from that key. Most tests call New() on a
 * path in a private directory, then look at the files it left or start again on the same path. A
 * second start has to decrypt what the first one encrypted, so the key must never be silently
 * replaced. Environment variables belong to the whole process, so the fixture clears them before
 * and after each test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/bootstrap.h"

using namespace hostdeck;
using namespace hostdeck::app;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are, so the size of a key can be checked. A file that cannot
// be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces earlier content. The stream closes on return, so the text can be read back by the next
// call.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Each test gets a private directory and a clean environment for the variables bootstrap reads.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time apart. Anything left
    // by an earlier run under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("hostdeck-boot-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* v : {"HOSTDECK_DB", "HOSTDECK_MASTER_KEY", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"HOSTDECK_DB", "HOSTDECK_MASTER_KEY", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

// Just the last extension is exchanged, so "archive.tar.db" keeps its ".tar". A name without one
// gets ".key" appended.
TEST(KeyFilePath, ReplacesTheLastExtension) {
  struct Case {
    const char *db, *key;
  } cases[] = {{"hostdeck.db", "hostdeck.key"},
               {"/data/x/hostdeck.db", "/data/x/hostdeck.key"},
               {"/data/archive.tar.db", "/data/archive.tar.key"},
               {"/data/noext", "/data/noext.key"},
               {"rel/dir/a.sqlite", "rel/dir/a.key"},
               {"/top.db", "/top.key"}};
  for (const auto& c : cases) EXPECT_EQ(keyFilePath(c.db), c.key) << c.db;
}

TEST_F(BootstrapTest, DefaultPathsFollowTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  // Asking for the path also creates its directory, as the stat() below confirms.
  EXPECT_EQ(DefaultDBPath(), (dir_ / "cfg/QELMAR-AI/hostdeck.db").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "cfg/QELMAR-AI").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries besides the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // HOSTDECK_DB wins, used as it is.
  ::setenv("HOSTDECK_DB", "/somewhere/else.db", 1);
  EXPECT_EQ(DefaultDBPath(), "/somewhere/else.db");

  // An empty XDG_CONFIG_HOME falls back to ~/.config.
  ::unsetenv("HOSTDECK_DB");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // The fixture does not look after HOME, so the test keeps the old value itself and sets it again
  // at the end.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(DefaultDBPath(), (dir_ / "home/.config/QELMAR-AI/hostdeck.db").string());
  ::setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(BootstrapTest, FirstRunGeneratesAPrivateKeyFile) {
  auto b = New((dir_ / "hostdeck.db").string());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->KeyFile, (dir_ / "hostdeck.key").string());
  std::string key = readFile(b->KeyFile);
  EXPECT_EQ(key.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(b->KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same key is read back at the next start, and what one start encrypted the next decrypts.
  auto sealed = b->Crypto.Encrypt("pw");
  // The first store is closed before the same database is opened again, as it would be between two
  // runs.
  b->Store->Close();
  auto again = New((dir_ / "hostdeck.db").string());
  ASSERT_TRUE(again);
  // Decrypting with the second cipher shows that the key was read back and not generated anew.
  EXPECT_EQ(*again->Crypto.Decrypt(*sealed), "pw");
}

TEST_F(BootstrapTest, KeyFileWithLineBreakGivesTheSameCipher) {
  writeFile(dir_ / "a.key", "k3y\n");
  writeFile(dir_ / "b.key", "k3y");
  auto a = New((dir_ / "a.db").string()), b = New((dir_ / "b.db").string());
  ASSERT_TRUE(a && b);
  // One cipher opens what the other sealed, which shows equal keys without comparing encrypted
  // texts.
  EXPECT_EQ(*b->Crypto.Decrypt(*a->Crypto.Encrypt("x")), "x");
}

TEST_F(BootstrapTest, EnvironmentKeyIsNeverWrittenAndLeavesAnExistingFile) {
  ::setenv("HOSTDECK_MASTER_KEY", " from-env ", 1);
  auto r = resolveMasterKey((dir_ / "n.db").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, " from-env ");  // not trimmed
  EXPECT_FALSE(fs::exists(dir_ / "n.key"));
  // The same check through a full start, since New() could write the file even if
  // resolveMasterKey() does not.
  auto b = New((dir_ / "n.db").string());
  ASSERT_TRUE(b);
  EXPECT_FALSE(fs::exists(dir_ / "n.key"));

  writeFile(dir_ / "e.key", "file-key");
  auto e = resolveMasterKey((dir_ / "e.db").string());
  ASSERT_TRUE(e);
  // The environment wins over an existing key file, and the file keeps its content.
  EXPECT_EQ(e->key, " from-env ");
  EXPECT_EQ(readFile(dir_ / "e.key"), "file-key");
}

TEST_F(BootstrapTest, AMissingKeyIsNotReplacedWhileTheDatabaseHoldsSecrets) {
  // Secrets stored under a key from the environment; a later start without it must not make a new key.
  ::setenv("HOSTDECK_MASTER_KEY", "the-real-key", 1);
  {
    auto b = New((dir_ / "s.db").string());
    ASSERT_TRUE(b);
    store::Server srv;
    srv.Name = "s";
    srv.Host = "h";
    srv.Username = "u";
    // This one encrypted value is what makes the later start without a key refuse to go on.
    srv.PasswordEnc = *b->Crypto.Encrypt("pw");
    ASSERT_TRUE(b->Store->CreateServer(srv));
    b->Store->Close();
  }
  ::unsetenv("HOSTDECK_MASTER_KEY");
  auto refused = New((dir_ / "s.db").string());
  ASSERT_FALSE(refused);
  // Looks for a part of the message, since the error may be wrapped in others.
  EXPECT_NE(refused.error().message().find("找不到主密钥文件"), std::string::npos)
      << refused.error().message();
  // A new key file left here would be taken for the right one at the next start, and the stored
  // password could not be decrypted with it.
  EXPECT_FALSE(fs::exists(dir_ / "s.key"));
  ::setenv("HOSTDECK_MASTER_KEY", "the-real-key", 1);
  auto back = New((dir_ / "s.db").string());
  ASSERT_TRUE(back);
  // Nothing was lost by the refusal: with the old key back, the password reads as before. The list
  // supplies the ID and the row is then read by it.
  EXPECT_EQ(*back->Crypto.Decrypt(back->Store->GetServer(back->Store->ListServers()->at(0).ID)->PasswordEnc),
            "pw");
}

TEST_F(BootstrapTest, TheDatabaseAndItsCompanionsAreTheOwnersAlone) {
  // Under this mask new files would normally come out as 0644, so a result of 0600 has to be the
  // program's doing.
  const mode_t old = ::umask(022);
  // A new database, and an older one left readable by everyone.
  writeFile(dir_ / "old.db", "");
  ::chmod((dir_ / "old.db").c_str(), 0644);
  // The empty old.db is a valid empty SQLite database, so New() can open it and has to tighten its
  // 0644.
  for (const char* name : {"new.db", "old.db"}) {
    auto b = New((dir_ / name).string());
    ASSERT_TRUE(b) << name;
    ASSERT_TRUE(b->Store->SetSetting("k", "v"));  // a write makes the -wal and -shm files
    // The store is still open here, because SQLite normally removes both companions when the last
    // connection closes.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      auto path = dir_ / (std::string(name) + suffix);
      // A companion may be absent, but the database itself must exist.
      if (suffix != "" && !fs::exists(path)) continue;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    struct stat key {};
    ASSERT_EQ(::stat(b->KeyFile.c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
  }
  ::umask(old);
}

TEST_F(BootstrapTest, FailuresNestTheirMessages) {
  // Key files are trimmed, so this one leaves an empty key. It is reported as an error and not
  // replaced by a generated key.
  writeFile(dir_ / "empty.key", "  \n");
  auto empty = New((dir_ / "empty.db").string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "初始化加密失败: master key is required");

  auto noDir = New((dir_ / "missing/dir/x.db").string());
  ASSERT_FALSE(noDir);
  // Searching backwards from position 0 matches only at the start. The rest of the text comes from
  // the layer below and is left open.
  EXPECT_EQ(noDir.error().message().rfind("打开数据库失败: ", 0), 0u) << noDir.error().message();

  // A key file that cannot be written at first run is fatal.
  fs::create_directories(dir_ / "ro");
  auto db = (dir_ / "ro/x.db").string();
  {
    // Creates the database first and closes it at the end of the block, so the later failure can
    // come only from the key.
    auto s = store::Store::Open(db);
    ASSERT_TRUE(s);
  }
  // A directory in the way stops the write even for root, whom missing write permission would not
  // stop.
  fs::create_directories(dir_ / "ro/x.key");  // a directory where the key file should go
  auto blocked = New(db);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("主密钥初始化失败: ", 0), 0u) << blocked.error().message();
}
