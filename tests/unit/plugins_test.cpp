// The plugin repository on a real folder: metadata and limits, listing and its failures, the file path
// rules (links included), archives made and unpacked (hostile ones too), and the binary-file rule with the
// content sniffing under it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/sniff.h"
#include "plugins/market.h"
#include "plugins/repo.h"
#include "plugins/zip.h"
#include "support/peers.h"
#include "support/zip_files.h"

using namespace hostdeck;
using namespace hostdeck::plugins;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder and a repository two levels below it. Tests act through
// the repository and then look at the disk directly, or plant files there behind its back.
class PluginRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("hostdeck-plugins");
    // Neither "data" nor "plugins" is made here; the repository has to create them itself when it
    // first writes.
    repo_ = std::make_unique<Repo>((dir_->path() / "data" / "plugins").string());
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // catches a missing file.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Bypasses the repository and its path rules, which is how the tests plant broken metadata and
  // stray files.
  void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the data can be read back
    // right away.
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::path base() const { return repo_->base(); }
  // A failed creation is recorded and an empty Plugin returned, because the fatal ASSERT macros
  // can't be used in a function that returns a value.
  Plugin create(const std::string& name, const std::string& code = "<p>hi</p>") {
    auto c = repo_->Create(name, "", code);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->first : Plugin{};
  }
  // Keeps the order List gives, which the sorting test relies on. A failed listing is recorded as
  // a test failure and yields no names.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = repo_->List();
    EXPECT_TRUE(list) << list.error().message();
    for (const auto& p : list ? *list : std::vector<Plugin>{}) out.push_back(p.name);
    return out;
  }

  // Members are destroyed in reverse order, so the repository goes before the folder it works in.
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<Repo> repo_;
};

// Each entry is name, content and Unix mode; most callers pass 0 for the mode.
std::string rawZip(const std::vector<std::tuple<std::string, std::string, uint32_t>>& entries) {
  return test::zipWithModes(entries);
}

// The id is a filler: an import gives the plugin a new one. An empty market id makes it a local
// plugin, which matters for what happens when the same archive is imported twice.
std::string meta(const std::string& name, const std::string& marketID = "") {
  Plugin p;
  p.id = "whatever";
  p.name = name;
  p.marketID = marketID;
  return p.toJSON().dump();
}

}  // namespace

TEST_F(PluginRepoTest, CreateStoresTrimmedMetadataTheDefaultPageAndOwnerOnlyModes) {
  auto c = repo_->Create("  a  ", "desc", "  \n ");
  ASSERT_TRUE(c) << c.error().message();
  const Plugin& p = c->first;
  EXPECT_EQ(p.name, "a");
  // 28 characters are the four of "plg-" and 24 more.
  EXPECT_TRUE(p.id.starts_with("plg-") && p.id.size() == 28 && IDValid(p.id)) << p.id;
  // Twenty characters fit a UTC time in whole seconds, such as 2024-01-02T03:04:05Z; fractions
  // would make it longer.
  EXPECT_TRUE(p.createdAt.ends_with("Z") && p.createdAt.size() == 20) << p.createdAt;
  EXPECT_EQ(c->second, kDefaultPage);
  // Pins the exact length, so an edit to the default page has to change this number too.
  EXPECT_EQ(kDefaultPage.size(), 333u);
  EXPECT_NE(kDefaultPage.find("/api/plugins/bridge.js"), std::string_view::npos);

  fs::path dir = base() / p.id;
  std::string stored = slurp(dir / "plugin.json");
  // Fixes the stored layout as well as the values: two-space indent, id first, then name.
  EXPECT_TRUE(stored.starts_with("{\n  \"id\": \"" + p.id + "\",\n  \"name\": \"a\"")) << stored;
  // A plugin without a market id leaves the key out instead of storing an empty string.
  EXPECT_EQ(stored.find("market_id"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto got = repo_->Get(p.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, kDefaultPage);
  // The plugin returned by Create and the one read back from disk must look the same to API
  // clients.
  EXPECT_EQ(got->first.toAPIJSON().dump(), p.toAPIJSON().dump());
}

TEST_F(PluginRepoTest, LimitsOnNameDescriptionAndCodeRefuseBeforeAnythingIsWritten) {
  std::string cjk;
  // This character takes three bytes in UTF-8, so the name is 64 characters but 192 bytes. Its
  // acceptance shows that the limit counts characters; one more character is refused below.
  for (int i = 0; i < 64; ++i) cjk += "插";
  EXPECT_TRUE(repo_->Create(cjk, "", ""));
  struct Case {
    std::string name, description, code, error;
  };
  // The over-long values are one past their limits: 65 characters, 501 characters, and 2097153
  // bytes against 2 << 20 = 2097152.
  for (const auto& c : std::vector<Case>{
           {cjk + "件", "", "", "插件名称不能为空且最长 64 字符"},
           {"   ", "", "", "插件名称不能为空且最长 64 字符"},
           {"ok", std::string(501, 'd'), "", "插件介绍最长 500 字符"},
           {"ok", "", std::string((2 << 20) + 1, 'x'), "插件代码超过 2MB 上限"},
       }) {
    auto r = repo_->Create(c.name, c.description, c.code);
    ASSERT_FALSE(r) << c.name.size();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The one plugin is the 64-character name accepted above; the refused calls added nothing.
  EXPECT_EQ(names().size(), 1u);

  Plugin p = create("keep");
  std::string before = slurp(base() / p.id / "plugin.json");
  // The new name is valid and only the code is too big, so unchanged metadata afterwards shows
  // that the code is checked before plugin.json is rewritten.
  auto big = repo_->Update(p.id, {"renamed", "", 3, std::string((2 << 20) + 1, 'x')});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "插件代码超过 2MB 上限");
  EXPECT_EQ(slurp(base() / p.id / "plugin.json"), before);

  // No code in the update means keep the stored page, unlike an empty string, which is a value.
  // The name is trimmed as in Create.
  auto kept = repo_->Update(p.id, {" renamed ", "d", 3, std::nullopt});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->first.name, "renamed");
  EXPECT_EQ(kept->first.sortOrder, 3);
  EXPECT_EQ(kept->first.createdAt, p.createdAt);
  EXPECT_EQ(kept->second, "<p>hi</p>");
  // The id is well formed, so the refusal comes from the absent folder and not from the shape of
  // the id.
  auto missing = repo_->Update("plg-000000000000000000000000", {"x", "", 0, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST_F(PluginRepoTest, ListSortsIgnoresStrayEntriesAndNamesTheFolderWhoseMetadataIsWrong) {
  Plugin b = create("b"), a = create("a"), z = create("z");
  // A sort order of -1 moves z to the front. The name then decides between a and b, which were
  // created in the opposite order.
  ASSERT_TRUE(repo_->Update(z.id, {"z", "", -1, std::nullopt}));
  EXPECT_EQ(names(), (std::vector<std::string>{"z", "a", "b"}));

  // The capital letter makes this folder name an invalid id, so it is skipped and its broken
  // plugin.json is never parsed.
  fs::create_directories(base() / "Upper");
  spit(base() / "Upper" / "plugin.json", "not json");
  spit(base() / "plain-file", "x");
  fs::create_directories(base() / ".hidden");
  EXPECT_EQ(names().size(), 3u);

  // In contrast, "abc" is a valid id, so its metadata counts. The id inside says "xyz", and that
  // single mismatch fails the whole listing, with the folder named in the message.
  fs::create_directories(base() / "abc");
  Plugin other;
  other.id = "xyz";
  other.name = "x";
  spit(base() / "abc" / "plugin.json", other.toJSON().dump(2));
  auto list = repo_->List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "读取插件 abc 元数据失败: 插件 ID 与目录不一致");

  EXPECT_TRUE(repo_->Delete("abc"));  // valid id: its folder goes, whatever it holds
  // Deleting a plugin that doesn't exist succeeds, so a repeated delete does no harm; an id of the
  // wrong shape is reported as not found.
  EXPECT_TRUE(repo_->Delete("nothing-here"));
  EXPECT_TRUE(repo_->Delete("Bad_Id").error().is(kNotFound));
  // With the bad folder gone, the listing works again.
  EXPECT_EQ(names().size(), 3u);
}

TEST(PluginPathRules, SafeRelCleansOrRefuses) {
  struct Case {
    std::string in, out;  // out empty: refused
  };
  // Backslashes count as slashes, which makes "\etc\passwd" absolute. The rules apply to the
  // cleaned path: "a/../b.js" becomes "b.js" and passes, while "a/.." leaves nothing and is
  // refused. The metadata file is reserved at the top of the folder only, so "sub/plugin.json" is
  // allowed.
  for (const auto& c : std::vector<Case>{
           {"../x", ""},
           {"/etc/passwd", ""},
           {"a/../../x", ""},
           {".", ""},
           {"", ""},
           {"  ", ""},
           {"plugin.json", ""},
           {"./plugin.json", ""},
           {"a/..", ""},
           {"\\etc\\passwd", ""},
           {"a\\b.js", "a/b.js"},
           {"a/../b.js", "b.js"},
           {" css//./app.css ", "css/app.css"},
           {"sub/plugin.json", "sub/plugin.json"},
       }) {
    auto r = safeRel(c.in);
    if (c.out.empty()) {
      // The message is built only when the assertion fails, that is when r holds a value, so
      // reading *r here is fine.
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().message(), "文件路径不合法");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST_F(PluginRepoTest, FilesAreWrittenReadListedAndDeletedInsideTheFolderOnly) {
  Plugin p = create("files");
  ASSERT_TRUE(repo_->WriteFile(p.id, "a\\b.js", "js"));
  ASSERT_TRUE(repo_->WriteFile(p.id, "sub/index.html", "inner"));
  EXPECT_EQ(*repo_->ReadFile(p.id, "a/b.js"), "js");
  EXPECT_EQ(slurp(base() / p.id / "a" / "b.js"), "js");
  // The listing is sorted, uses forward slashes and leaves out plugin.json.
  EXPECT_EQ(*repo_->ListFiles(p.id), (std::vector<std::string>{"a/b.js", "index.html", "sub/index.html"}));

  EXPECT_EQ(repo_->DeleteFile(p.id, "index.html").error().message(), "index.html 不能删除");
  // The protected name is compared after cleaning, so "./index.html" doesn't get around it. A page
  // of the same name in a subfolder can be deleted.
  EXPECT_EQ(repo_->DeleteFile(p.id, "./index.html").error().message(), "index.html 不能删除");
  EXPECT_TRUE(repo_->DeleteFile(p.id, "sub/index.html"));
  EXPECT_TRUE(fs::is_directory(base() / p.id / "sub"));  // empty folders stay
  EXPECT_TRUE(repo_->DeleteFile(p.id, "sub/index.html").error().is(kNotFound));
  EXPECT_TRUE(repo_->ReadFile(p.id, "nope.txt").error().is(kNotFound));
  EXPECT_EQ(repo_->WriteFile(p.id, "big.bin", std::string((2 << 20) + 1, 'x')).error().message(),
            "文件超过 2MB 上限");
  // The metadata can't be replaced through the file calls; it changes through Update, which checks
  // it.
  EXPECT_EQ(repo_->WriteFile(p.id, "plugin.json", "{}").error().message(), "文件路径不合法");

  // Links put in the folder by hand lead nowhere: not read, written through, deleted through, or listed.
  test::TempDir outside("hostdeck-outside");
  spit(outside.path() / "secret", "s3cret");
  // One link stands for a folder in the middle of a path, the other for the last piece, so both
  // positions are tested.
  ASSERT_EQ(::symlink(outside.path().c_str(), (base() / p.id / "out").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() / "secret").c_str(), (base() / p.id / "link.txt").c_str()), 0);
  for (std::string path : {"out/secret", "link.txt"}) {
    EXPECT_EQ(repo_->ReadFile(p.id, path).error().message(), "文件路径不合法") << path;
    EXPECT_FALSE(repo_->WriteFile(p.id, path, "overwritten")) << path;
    EXPECT_FALSE(repo_->DeleteFile(p.id, path)) << path;
  }
  // The target doesn't exist yet, so checking the final file alone would find no link; the folders
  // leading to it have to be checked as well.
  EXPECT_FALSE(repo_->WriteFile(p.id, "out/new.txt", "x"));
  // A refusal that came after the write would still return an error, so the outside folder itself
  // is inspected.
  EXPECT_EQ(slurp(outside.path() / "secret"), "s3cret");
  EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
  EXPECT_EQ(*repo_->ListFiles(p.id), (std::vector<std::string>{"a/b.js", "index.html"}));
}

TEST_F(PluginRepoTest, ExportedPluginsImportWithNewIdsSameNamesAndFiles) {
  Plugin one = create("one", "<p>1</p>"), two = create("two", "<p>2</p>");
  ASSERT_TRUE(repo_->WriteFile(two.id, "css/app.css", "body{}"));
  // The explicit length keeps the two trailing NUL bytes; without it the string would stop after
  // eight.
  std::string binary("\x89PNG\r\n\x1a\n\0\0", 10);
  ASSERT_TRUE(repo_->WriteFile(two.id, "img/x.png", binary));

  // An unknown id is passed over and the known plugin still exported.
  auto onlyOne = repo_->ExportZip({one.id, "plg-unknown"});
  ASSERT_TRUE(onlyOne);
  auto r = ZipReader::Open(*onlyOne);
  ASSERT_TRUE(r);
  std::vector<std::string> entries;
  for (const auto& e : r->entries()) entries.push_back(e.name);
  EXPECT_EQ(entries, (std::vector<std::string>{one.id + "/index.html", one.id + "/plugin.json"}));

  // An empty id list means all plugins.
  auto all = repo_->ExportZip({});
  ASSERT_TRUE(all);
  // A second repository in an empty folder, so the first import meets no plugin of the same name.
  Repo fresh((dir_->path() / "other").string());
  auto n = fresh.ImportZip(*all);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto list = fresh.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Imported plugins have new ids, so they are told apart by name, and the binary file must come
  // back byte for byte.
  for (const auto& p : *list) {
    EXPECT_NE(p.id, one.id);
    EXPECT_NE(p.id, two.id);
    if (p.name == "two") {
      EXPECT_EQ(*fresh.ReadFile(p.id, "img/x.png"), binary);
      EXPECT_EQ(*fresh.ListFiles(p.id), (std::vector<std::string>{"css/app.css", "img/x.png", "index.html"}));
    } else {
      EXPECT_EQ(fresh.Get(p.id)->second, "<p>1</p>");
    }
  }

  // A local plugin's archive imported again replaces the plugin of that name.
  ASSERT_TRUE(fresh.ImportZip(*all));
  // Two plugins and not four: each import matched an existing local plugin by name.
  EXPECT_EQ(fresh.List()->size(), 2u);
}

TEST_F(PluginRepoTest, RefusedArchivesLeaveTheRepositoryAsItWas) {
  Plugin local = create("same", "<p>local</p>");
  // Lists paths under the repository, so temporary folders left by a failed import would show up
  // too. The list is sorted because directory iteration has no fixed order. File contents aren't
  // part of it; the local plugin's page is compared separately at the end.
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base())) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = snapshot();
  std::string zeros(3 << 20, '\0');
  std::string two(2 << 20, 'a');
  std::vector<std::tuple<std::string, std::string, uint32_t>> bomb;
  // Each file is exactly 2 MiB, which the per-file limit allows, but 40 of them make 80 MiB and
  // pass the 64 MiB total. The refusal can therefore come only from the running total.
  for (int i = 0; i < 40; ++i) bomb.emplace_back("p/f" + std::to_string(i), two, 0);
  bomb.emplace_back("p/plugin.json", meta("bomb"), 0);
  bomb.emplace_back("p/index.html", "x", 0);

  struct Case {
    std::string what;
    std::string zip;
    std::string error;
  };
  // The first case shares its name with the local plugin, so an import that removed the old plugin
  // before checking the new one would lose it. In the climbing and oversized cases the metadata
  // and page are valid and come first, so the import has to refuse the whole plugin for one bad
  // entry.
  std::vector<Case> cases = {
      {"no index.html, a local plugin of the same name",
       rawZip({{"p/plugin.json", meta("same"), 0}, {"p/app.js", "x", 0}}), "插件缺少 index.html"},
      {"no plugin.json", rawZip({{"p/index.html", "x", 0}}), "压缩包内缺少 plugin.json"},
      {"blank name", rawZip({{"p/plugin.json", meta("  "), 0}, {"p/index.html", "x", 0}}),
       "插件名称不能为空"},
      {"a file at the top", rawZip({{"loose.txt", "x", 0}}), "压缩包结构不正确"},
      {"an absolute name", rawZip({{"/etc/cron.d/x", "x", 0}}), "压缩包结构不正确"},
      {"climbing out",
       rawZip(
           {{"p/plugin.json", meta("evil"), 0}, {"p/index.html", "x", 0}, {"p/../../../tmp/evil", "x", 0}}),
       "文件路径不合法"},
      {"climbing out with backslashes",
       rawZip({{"p/plugin.json", meta("evil"), 0}, {"p/index.html", "x", 0}, {"p\\..\\..\\evil", "x", 0}}),
       "文件路径不合法"},
      {"a 3 MiB entry of zeros (a few KiB packed)",
       rawZip({{"p/plugin.json", meta("bomb"), 0}, {"p/index.html", "x", 0}, {"p/zeros", zeros, 0}}),
       "压缩包内文件超过 2MB 上限"},
      {"80 MiB unpacked from well under 1 MiB", rawZip(bomb), "压缩包解压后超过 64MB 上限"},
      {"not an archive", "PK\x03\x04 but nothing more", ""},
  };
  for (const auto& c : cases) {
    auto n = repo_->ImportZip(c.zip);
    ASSERT_FALSE(n) << c.what;
    // An empty error text means that any refusal will do.
    if (!c.error.empty()) {
      EXPECT_EQ(n.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // Shows that the archive itself is small, so a check on the packed size alone would let it
  // through.
  EXPECT_LT(rawZip(bomb).size(), 1u << 20);
  EXPECT_EQ(repo_->Get(local.id)->second, "<p>local</p>");
}

TEST_F(PluginRepoTest, AnArchiveLinkBecomesAPlainFileAndAMarketPluginIsNotReplacedByImport) {
  // Mode 0120777 marks the entry as a symbolic link whose content is the target path. The import
  // ignores that and stores the path as plain text.
  auto n = repo_->ImportZip(rawZip({{"p/plugin.json", meta("linked"), 0},
                                    {"p/index.html", "x", 0},
                                    {"p/passwd", "/etc/passwd", 0120777}}));
  ASSERT_TRUE(n) << n.error().message();
  std::string id = repo_->List()->front().id;
  fs::path file = base() / id / "passwd";
  // symlink_status looks at the entry itself. Asking about the path directly would follow a link
  // and could report a regular file at its target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(slurp(file), "/etc/passwd");

  // Same name and market id twice: the first import installs the plugin, the second is refused.
  // Local plugins behave differently and are replaced by name.
  ASSERT_TRUE(repo_->ImportZip(rawZip({{"m/plugin.json", meta("m", "tool"), 0}, {"m/index.html", "x", 0}})));
  auto again = repo_->ImportZip(rawZip({{"m/plugin.json", meta("m", "tool"), 0}, {"m/index.html", "y", 0}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件");
}

TEST(PluginFiles, BinaryRuleAndSniffedTypes) {
  struct Case {
    std::string data;
    bool binary;
    std::string sniffed;  // empty: not checked
  };
  // Text may hold form feeds and valid UTF-8; vertical tabs, escapes, NUL bytes and broken UTF-8
  // make it binary, as in "\xC3(", where the second byte can't continue the first. A sniffed type
  // can also decide: "BMW parts list" is all printable but starts with BM, the bitmap signature. A
  // tag needs an end after its name, so "<bx>" isn't taken for "<b>".
  for (const auto& c : std::vector<Case>{
           {"", false, "text/plain; charset=utf-8"},
           {"plain text\n", false, "text/plain; charset=utf-8"},
           {"form\ffeed", false, ""},
           {"vertical\vtab", true, ""},
           {"escape \x1b[0m", true, ""},
           {std::string("nul\0", 4), true, "application/octet-stream"},
           {"caf\xC3\xA9", false, ""},
           {"bad \xC3(", true, ""},
           {"  <!doctype HTML><p>", false, "text/html; charset=utf-8"},
           {"<B>bold</b>", false, "text/html; charset=utf-8"},
           {"<bx>", false, "text/plain; charset=utf-8"},
           {"<?xml version=\"1.0\"?>", false, "text/xml; charset=utf-8"},
           {"%PDF-1.4 looks like text", true, "application/pdf"},
           {"BMW parts list", true, "image/bmp"},
           {"GIF89a....", true, "image/gif"},
           {"\xEF\xBB\xBFwith a BOM", false, "text/plain; charset=utf-8"},
           {std::string("\x89PNG\r\n\x1a\n\0\0", 10), true, "image/png"},
           {std::string("\0\0\0\x18"
                        "ftypmp42\0\0\0\0mp42isom",
                        24),
            true, "video/mp4"},
           {std::string("PK\x03\x04", 4), true, "application/zip"},
       }) {
    EXPECT_EQ(isBinaryFile(c.data), c.binary) << c.data;
    if (!c.sniffed.empty()) {
      EXPECT_EQ(http::sniffContentType(c.data), c.sniffed) << c.data;
    }
  }
  // The extension is matched without regard to case.
  EXPECT_EQ(http::typeByExtension("app.CSS"), "text/css; charset=utf-8");
  // The dot belongs to the folder name, so the file has no extension.
  EXPECT_EQ(http::typeByExtension("a.b/noext"), std::nullopt);
  EXPECT_EQ(http::typeByExtension("README"), std::nullopt);
}

TEST(PluginMarketRules, VersionsAndPathPieces) {
  struct Version {
    std::string v;
    bool valid;
  };
  // The last entry is well formed but 6 + 123 = 129 characters long, so its length is what refuses
  // it. Leading zeros, a "v" prefix and an empty pre-release are refused for their form.
  for (const auto& c : std::vector<Version>{{"1.0.0", true},
                                            {"1.0.0-beta.1", true},
                                            {"1.0.0+build.5", true},
                                            {"10.20.30-rc.1+b.2", true},
                                            {"v1.0.0", false},
                                            {"1.0", false},
                                            {"1.0.0.0", false},
                                            {"01.0.0", false},
                                            {"1.0.0-", false},
                                            {"", false},
                                            {"1.0.0-" + std::string(123, 'a'), false}}) {
    EXPECT_EQ(ValidMarketVersion(c.v), c.valid) << c.v;
  }
  EXPECT_TRUE(MarketVersionNewer("1.2.0", "1.1.9"));
  EXPECT_FALSE(MarketVersionNewer("1.2.0", "1.2.0"));
  // A release is newer than its own pre-release, although the three numbers are equal.
  EXPECT_TRUE(MarketVersionNewer("1.0.0", "1.0.0-beta.2"));
  // If a version is malformed the answer is false, even where the numbers alone would suggest an
  // update.
  EXPECT_FALSE(MarketVersionNewer("2.0.0", "v1.0.0"));

  struct Piece {
    std::string p;
    bool valid;
  };
  // Windows device names are refused in any case and with any extension, because that system
  // reserves them. The match is on the whole stem: "console.log" merely begins with one, and COM10
  // is past the reserved COM1 to COM9. The last value needs its explicit length to keep the NUL
  // inside.
  for (const auto& c : std::vector<Piece>{{"app.js", true},
                                          {"COM10.txt", true},
                                          {"console.log", true},
                                          {"CON.txt", false},
                                          {"con", false},
                                          {"Lpt9.md", false},
                                          {"aux", false},
                                          {"a:b", false},
                                          {"a*b", false},
                                          {"name.", false},
                                          {"name ", false},
                                          {".", false},
                                          {"..", false},
                                          {"", false},
                                          {"a\\b", false},
                                          {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(validPathPiece(c.p), c.valid) << c.p;
  }
}

TEST(PluginMarketRules, IndexEntriesAreCheckedAndTheirDownloadsResolved) {
  // Downloads are resolved against the folder of this address: "index.json" drops away and
  // "pkgs/./a.zip" becomes "/market/pkgs/a.zip" on the same host.
  const std::string url = "https://market.example/market/index.json";
  auto one = [](const std::string& id, const std::string& version, const std::string& download) {
    return Json{
        {"market_id", id}, {"name", "N"}, {"description", "d"}, {"version", version}, {"download", download}};
  };
  auto parsed =
      ParseMarketIndex(Json{{"schema_version", 1},
                            {"plugins", {one("a", "1.0.0", "pkgs/./a.zip"), one("b", "2.0.0", "b.zip")}}}
                           .dump(),
                       url);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->plugins[0].download, "https://market.example/market/pkgs/a.zip");
  // The entries carry no publisher type, so this is the default.
  EXPECT_EQ(parsed->plugins[1].publisherType, "官方插件");
  struct Case {
    std::string download, error;
  };
  // The first group would leave the index's folder or add something other than a path: another
  // host, the site root, a query, a fragment or a scheme. The last two are refused for "..", even
  // though "pkgs/../a.zip" would stay inside the folder, and "%2e%2e" shows that the check sees
  // the decoded form.
  for (const auto& c : std::vector<Case>{{"https://x.example/a.zip", "插件下载地址必须是相对清单的包路径"},
                                         {"//x.example/a.zip", "插件下载地址必须是相对清单的包路径"},
                                         {"/a.zip", "插件下载地址必须是相对清单的包路径"},
                                         {"a.zip?x=1", "插件下载地址必须是相对清单的包路径"},
                                         {"a.zip#f", "插件下载地址必须是相对清单的包路径"},
                                         {"a\\b.zip", "插件下载地址必须是相对清单的包路径"},
                                         {"mailto:a.zip", "插件下载地址必须是相对清单的包路径"},
                                         {"", "插件下载地址必须是相对清单的包路径"},
                                         {"pkgs/../a.zip", "插件下载路径不能包含 .."},
                                         {"pkgs/%2e%2e/a.zip", "插件下载路径不能包含 .."}}) {
    auto r = ParseMarketIndex(
        Json{{"schema_version", 1}, {"plugins", {one("a", "1.0.0", c.download)}}}.dump(), url);
    ASSERT_FALSE(r) << c.download;
    EXPECT_EQ(r.error().message(), c.error) << c.download;
  }
  // A missing plugin list is an error, not an empty market.
  EXPECT_FALSE(ParseMarketIndex(R"({"schema_version":1})", url));
  // The other fields are valid, so the leading hyphen in the market id is what refuses the index.
  EXPECT_FALSE(ParseMarketIndex(
      R"({"schema_version":1,"plugins":[{"market_id":"-a","name":"n","version":"1.0.0","download":"a.zip"}]})",
      url));
}
