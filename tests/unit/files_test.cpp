// The file manager's path rules and the character sets of saved text.
#include <gtest/gtest.h>

#include "api/files/remote_path.h"
#include "api/files/text_encoding.h"

using namespace hostdeck::api;

// A null-terminated table drives three functions that treat a trailing slash differently: pathDir
// cuts at the last slash and cleans the rest, so "/a//b/./c/" gives "/a/b/c", while pathBase drops
// trailing slashes first.
TEST(RemotePaths, CleanDirBaseAndJoin) {
  struct Case {
    const char *in, *clean, *dir, *base;
  } cases[] = {
      {"/a/b/c", "/a/b/c", "/a/b", "c"},
      {"/a//b/./c/", "/a/b/c", "/a/b/c", ""},
      {"/a/../../b", "/b", "/", "b"},
      {"a/../..", "..", ".", ".."},
      {"", ".", ".", "."},
      {"///", "/", "/", "/"},
      {"b", "b", ".", "b"},
      {"/b", "/b", "/", "b"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(pathDir(c.in), c.dir) << c.in;
    // An empty base marks a row where pathBase is not compared; the trailing slash case is checked
    // after the loop.
    if (*c.base) {
      EXPECT_EQ(pathBase(c.in), c.base) << c.in;
    }
  }
  EXPECT_EQ(pathBase("/a/b/"), "b");
  EXPECT_EQ(joinInDir("/", "x"), "/x");
  EXPECT_EQ(joinInDir("/srv//", "x"), "/srv/x");
}

// The target is the cleaned folder of the path plus the sanitized name, and an empty name gives an
// empty target. In "/up\evil\..\x.txt" the only slash is the first character, so the folder is "/"
// and the name "x.txt".
TEST(RemotePaths, UploadTargetsAndTemporaryNames) {
  struct Case {
    const char *in, *name, *target;
  } cases[] = {
      {"/srv/www/index.html", "index.html", "/srv/www/index.html"},
      {"/srv/www/", "www", "/srv/www/www"},         // the last element, trailing slashes ignored
      {"/up\\evil\\..\\x.txt", "x.txt", "/x.txt"},  // backslashes count only for the name
      {"/tmp/.", "", ""},
      {"/", "", ""},
      {"", "", ""},
      {"/tmp/..", "", ""},  // never the parent folder
  };
  for (auto& c : cases) {
    EXPECT_EQ(sanitizeFilename(c.in), c.name) << c.in;
    EXPECT_EQ(uploadTarget(c.in), c.target) << c.in;
  }
  // The length 8 is passed because a plain literal would end at the NUL and test "/tmp/a" instead.
  EXPECT_EQ(sanitizeFilename(std::string("/tmp/a\0b", 8)), "");
  auto t = tempSibling("/srv/data.bin", ".uploading-");
  // The temporary file stays in the target's folder as a dot file: 25 characters of folder, name
  // and tag, then 16 that differ between calls.
  ASSERT_EQ(t.size(), std::string("/srv/.data.bin.uploading-").size() + 16);
  EXPECT_EQ(t.rfind("/srv/.data.bin.uploading-", 0), 0u);
  EXPECT_NE(t, tempSibling("/srv/data.bin", ".uploading-"));
  EXPECT_EQ(tempSibling("/x", ".tmp-").rfind("/.x.tmp-", 0), 0u);
}

TEST(RemotePaths, ContentDispositionNamesTheFileForEveryBrowser) {
  EXPECT_EQ(contentDisposition("报告 2024.txt"),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%202024.txt; filename=\"报告 2024.txt\"");
  // CR and LF would end the header line, so the plain name drops them with the quote and
  // backslash, while the encoded name keeps all four as percent codes.
  EXPECT_EQ(contentDisposition("a\"b\\c\r\nd$&+:=@~.txt"),
            "attachment; filename*=UTF-8''a%22b%5Cc%0D%0Ad$&+:=@~.txt; filename=\"abcd$&+:=@~.txt\"");
}

// Names are matched without regard to case or outer spaces, and an empty name means UTF-8. The
// sample character is U+4E2D, hence 2D 4E in little-endian order and 4E 2D in big-endian.
TEST(TextEncodings, NamesAndConversions) {
  struct Case {
    const char* name;
    bool bom;
    std::string want;
  } cases[] = {
      {"", true, "\xEF\xBB\xBF\xE4\xB8\xAD"},
      {"UTF-8", false, "\xE4\xB8\xAD"},
      {" gb2312 ", true, "\xD6\xD0"},  // GB18030 never gets a mark
      {"UTF-16LE", true, "\xFF\xFE\x2D\x4E"},
      {"utf-16be", true, "\xFE\xFF\x4E\x2D"},
      {"utf16be", false, std::string("\x4E\x2D", 2)},
      {"Shift_JIS", false, "\x92\x86"},
      {"big5", false, "\xA4\xA4"},
  };
  for (auto& c : cases) {
    auto got = encodeTextContent("中", c.name, c.bom);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto latin = encodeTextContent("café", "Latin-1", false);
  ASSERT_TRUE(latin);
  EXPECT_EQ(*latin, "caf\xE9");
  EXPECT_EQ(encodeTextContent("x", "ascii", false).error().message(), "不支持的编码: ascii");
  EXPECT_FALSE(encodeTextContent("中", "cp1252", false));  // not representable
  // Long text grows the output buffer as needed.
  std::string many;
  // Each character takes 3 bytes here and 2 in UTF-16, so 300000 bytes go in and 200000 come out.
  for (int i = 0; i < 100000; ++i) many += "中";
  auto le = encodeTextContent(many, "utf-16le", false);
  ASSERT_TRUE(le);
  EXPECT_EQ(le->size(), 200000u);
}
