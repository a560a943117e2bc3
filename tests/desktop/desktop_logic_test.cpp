// The desktop window's rules that need no display: sizes, the icon entry, addresses, download names, the
// page functions over a Shell that answers in the person's place, and what the binary says when it cannot
// make a window.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "desktop/page_functions.h"
#include "desktop/window_params.h"
#include "support/peers.h"
#include "support/paths.h"

namespace hostdeck::desktop {
namespace {

using namespace std::string_literals;

TEST(WindowSizes, ScaleAndWorkArea) {
  struct Case {
    double scale;
    std::optional<Size> work;
    WindowSizes want;
  };
  const Case cases[] = {
      {1.0, Size{1920, 1040}, {{1280, 800}, {800, 600}}},
      // 150 %: 1920×1200 capped by the work area; the minimum grows with the scale.
      {1.5, Size{1920, 1040}, {{1920, 1040}, {1200, 900}}},
      {2.0, std::nullopt, {{2560, 1600}, {1600, 1200}}},
      // A work area smaller than the minimum caps the minimum too.
      {1.0, Size{1024, 560}, {{1024, 560}, {800, 560}}},
      // An empty or unreadable work area is no cap.
      {1.0, Size{0, 1040}, {{1280, 800}, {800, 600}}},
      {1.0, Size{-5, -5}, {{1280, 800}, {800, 600}}},
      // Sizes are truncated, not rounded: 1280 × 1.333 = 1706.24, 600 × 1.333 = 799.8.
      {1.333, std::nullopt, {{1706, 1066}, {1066, 799}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale);
    EXPECT_EQ(windowSizes(c.scale, c.work), c.want);
  }
}

// A little-endian ICO header with one entry of `size` bytes at `offset`.
std::string icoHeader(uint32_t size, uint32_t offset) {
  std::string h("\0\0\1\0\1\0\x20\x20\0\0\1\0\x20\0", 14);
  for (uint32_t v : {size, offset}) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i) & 0xff);
  }
  return h;
}

TEST(IcoFirstImage, EntryBounds) {
  std::string good = icoHeader(4, 22) + "DATA";
  ASSERT_EQ(good.size(), 26u);
  EXPECT_EQ(icoFirstImage(good), "DATA");
  // The entry may end exactly at the end of the file, and need not follow the header directly.
  EXPECT_EQ(icoFirstImage(icoHeader(2, 24) + "xxAB"), "AB");

  EXPECT_EQ(icoFirstImage(""), std::nullopt);
  EXPECT_EQ(icoFirstImage(good.substr(0, 21)), std::nullopt);         // too short to hold the entry fields
  EXPECT_EQ(icoFirstImage(icoHeader(0, 22) + "DATA"), std::nullopt);  // empty entry
  EXPECT_EQ(icoFirstImage(icoHeader(5, 22) + "DATA"), std::nullopt);  // one byte past the end
  // An offset near 2^32 must not wrap around into the file.
  EXPECT_EQ(icoFirstImage(icoHeader(8, 0xfffffffc) + "DATA"), std::nullopt);
}

TEST(IsWebURL, OnlyAbsoluteHttpAndHttps) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://example.com/", true},
      {"https://example.com/a?b#c", true},
      {"HTTP://x", true},
      {"hTtPs://x/y", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/etc/passwd", false},
      {"relative/path", false},
      {"example.com", false},
      {"//example.com/x", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"", false},
      {" https://example.com/", false},
      {"https://exa\nmple.com/", false},
      {"https://example.com/\x7f", false},
      {"C:\\Windows\\x.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWebURL(c.url), c.ok) << c.url;
}

TEST(CleanDownloadName, KeepsTheLastElementAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::optional<std::string> cleaned;  // nothing: refused
  };
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"../../evil.txt", "evil.txt"},
      {"..\\..\\evil.txt", "evil.txt"},
      {"/etc/passwd", "passwd"},
      {"  spaced name.log \t", "spaced name.log"},
      {"dir/\u3000全角.txt\u3000", "全角.txt"},
      {"a:b.txt", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x/..", std::nullopt},
      {"dir/", std::nullopt},
      {"a\rb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\0b"s, std::nullopt},
      {"say \"hi\".txt", std::nullopt},
      {"a<b", std::nullopt},
      {"a>b", std::nullopt},
      {"a|b", std::nullopt},
      {"a?b", std::nullopt},
      {"a*b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = cleanDownloadName(c.name);
    if (c.cleaned) {
      ASSERT_TRUE(r) << quote(c.name) << ": " << r.error().message();
      EXPECT_EQ(*r, *c.cleaned);
    } else {
      ASSERT_FALSE(r) << quote(c.name) << " gave " << *r;
    }
  }
  // The message quotes the name as it came, Go-style.
  EXPECT_EQ(cleanDownloadName("a:b.txt").error().message(), "文件名不合法: \"a:b.txt\"");
  EXPECT_EQ(cleanDownloadName("x/\"q\"\r\n\0"s).error().message(),
            "文件名不合法: \"x/\\\"q\\\"\\r\\n\\x00\"");
  EXPECT_EQ(cleanDownloadName("..\\..").error().message(), "文件名不合法: \"..\\\\..\"");
}

// Records what the page functions asked of the person and answers as told.
struct ScriptedShell : Shell {
  std::optional<std::string> savePath;  // nothing: the person cancels
  std::vector<std::string> asked;
  std::vector<std::string> copied;
  std::vector<std::string> opened;

  bool confirmClose() override { return false; }
  std::optional<std::string> chooseSavePath(const std::string& suggested) override {
    asked.push_back(suggested);
    return savePath;
  }
  Status copyText(const std::string& text) override {
    copied.push_back(text);
    return {};
  }
  Status openURI(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
};

class PageFunctionsTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"hostdeck-desktop"};
  ScriptedShell shell_;
  PageFunctions fns_{shell_};
};

TEST_F(PageFunctionsTest, SaveWritesTheChosenFile) {
  auto path = dir_.file("chosen.bin");
  shell_.savePath = path.string();
  std::string bytes("\0\1\2binary\xff"s);
  ASSERT_TRUE(fns_.saveSftpDownload("../../evil.txt", base64Encode(bytes)));
  EXPECT_EQ(shell_.asked, std::vector<std::string>{"evil.txt"});
  EXPECT_EQ(test::readFile(path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // An existing file is replaced, not appended to; an empty download is a valid empty file.
  ASSERT_TRUE(fns_.saveSftpDownload("again.txt", base64Encode("short")));
  EXPECT_EQ(test::readFile(path), "short");
  ASSERT_TRUE(fns_.saveSftpDownload("empty.txt", ""));
  EXPECT_EQ(test::readFile(path), "");
}

TEST_F(PageFunctionsTest, SaveRefusalsComeInOrderAndWriteNothing) {
  auto path = dir_.file("never.txt");
  shell_.savePath = path.string();

  // The name is checked before the data, the data before its size, and all before the dialog.
  EXPECT_EQ(fns_.saveSftpDownload("a:b.txt", "!!").error().message(), "文件名不合法: \"a:b.txt\"");
  EXPECT_EQ(fns_.saveSftpDownload("ok.txt", "ab!d").error().message(),
            "下载数据解码失败: illegal base64 data at input byte 2");
  EXPECT_EQ(fns_.saveSftpDownload("ok.txt", "abc").error().message(),
            "下载数据解码失败: illegal base64 data at input byte 3");
  EXPECT_TRUE(shell_.asked.empty());

  // The size is checked after decoding and before the dialog: at the limit the dialog opens (and is
  // cancelled here), one byte more is refused. A small limit stands in for the 300 MiB one below.
  PageFunctions small(shell_, 6);
  shell_.savePath.reset();
  EXPECT_EQ(small.saveSftpDownload("six.bin", base64Encode("123456")).error().message(), "已取消保存");
  EXPECT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(small.saveSftpDownload("seven.bin", base64Encode("1234567")).error().message(),
            "文件超过 300MB，请改用浏览器下载");
  EXPECT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(kMaxSaveBytes, 314572800u);

  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PageFunctionsTest, SaveReportsAWriteFailure) {
  shell_.savePath = (dir_.path() / "missing-dir" / "x.txt").string();
  auto s = fns_.saveSftpDownload("x.txt", base64Encode("data"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "保存文件失败: open " + *shell_.savePath + ": No such file or directory");
}

TEST_F(PageFunctionsTest, OpenAndCopyCheckBeforeTheShell) {
  EXPECT_FALSE(fns_.openExternal("file:///etc/passwd"));
  EXPECT_FALSE(fns_.openExternal("javascript:alert(1)"));
  EXPECT_TRUE(shell_.opened.empty());
  ASSERT_TRUE(fns_.openExternal("HTTPS://example.com/x"));
  EXPECT_EQ(shell_.opened, std::vector<std::string>{"HTTPS://example.com/x"});

  auto nul = fns_.nativeCopyText("before\0after"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid argument");
  EXPECT_TRUE(shell_.copied.empty());
  ASSERT_TRUE(fns_.nativeCopyText("多行\n文本"));
  EXPECT_EQ(shell_.copied, std::vector<std::string>{"多行\n文本"});
}

TEST_F(PageFunctionsTest, CallChecksNamesAndArguments) {
  auto probe = fns_.call("nativeSftpDownloadAvailable", {});
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, std::optional<bool>(true));

  auto copy = fns_.call("nativeCopyText", {"x"});
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, std::nullopt);

  EXPECT_FALSE(fns_.call("saveSftpDownload", {"only-a-name"}));
  EXPECT_FALSE(fns_.call("openExternal", {}));
  EXPECT_FALSE(fns_.call("runAnything", {"rm -rf /"}));
  EXPECT_TRUE(shell_.asked.empty());
  EXPECT_TRUE(shell_.opened.empty());
}

TEST(DesktopBinary, WithoutADisplayItSaysWhatIsMissing) {
  test::TempDir dir("hostdeck-nodisplay");
  auto r =
      test::runCommand({hostdeck::test::hostdeckBinary()},
                       {"HOSTDECK_DB=" + (dir.path() / "hostdeck.db").string(), "HOME=" + dir.path().string(),
                        "DISPLAY=", "WAYLAND_DISPLAY=", "HOSTDECK_SERVICE_URL=http://127.0.0.1:9"},
                       {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("启动失败\n无法创建窗口。\n"), std::string::npos) << r.output;
#ifdef HOSTDECK_HAVE_WINDOW
  EXPECT_NE(r.output.find("没有图形显示"), std::string::npos) << r.output;
#else
  EXPECT_NE(r.output.find("WebKitGTK"), std::string::npos) << r.output;
#endif
  EXPECT_NE(r.output.find("-serve"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hostdeck::desktop
