// The file API under /api/sftp/ against a whole application and the real OpenSSH server: routing, listings
// with owners, reading and saving in character sets, chunked uploads with their bad input, downloads with
// ranges, copy, move, rename, chmod and recursive delete.
#include <iconv.h>
#include <sys/stat.h>

#include <filesystem>

#include "integration/app_fixture.h"

using namespace hostdeck;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Percent-encodes every byte outside a small plain set and leaves slashes as they are, so a path
// stays recognisable in the query. It works on bytes, not characters, which lets a name that is
// not valid UTF-8 through: byte 0xE9 becomes %E9, from hex[14] and hex[9]. The unsigned loop
// variable matters, since a negative char would be an invalid argument to isalnum and a bad index
// into hex.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `text` (UTF-8) in another character set, by the C library's converter.
std::string convert(const std::string& text, const char* to) {
  // The target set comes first in iconv_open and the source second.
  iconv_t cd = iconv_open(to, "UTF-8");
  // Four output bytes for each input byte, plus eight spare, leave room for the whole result in
  // one call.
  std::string out(text.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  char* dst = out.data();
  size_t inLeft = text.size(), outLeft = out.size();
  iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft as it writes, so the difference is the number of bytes produced.
  out.resize(out.size() - outLeft);
  return out;
}

// One field of a multipart form. With file set, chunk() also writes a filename and a content type,
// which make it a file part.
struct Part {
  std::string name, value;
  bool file = false;
};

// Each test gets a new application, a new folder dir_ and a saved server id_, while the SSH server
// is shared by the suite. Tests prepare files directly on disk, act through the HTTP API and then
// check the disk again, which works because the SSH server sees the same file system. The test
// process and the SSH login are different users, so SetUp opens dir_ to everyone; without that the
// login could not create, rename or remove anything in it.
class SftpApiTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!server_) server_ = new test::SshServer();
    start(true);
    id_ = addPasswordServer(*server_, "rig");
    ::chmod(dir_.path().c_str(), 0777);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string api(const std::string& rest) const { return "/api/sftp/" + std::to_string(id_) + "/" + rest; }
  // For the routes that take their path in the query. The path is encoded here, so callers pass it
  // raw.
  test::HttpResponse get(const std::string& rest, const std::string& path, test::Headers h = {}) {
    return req("GET", api(rest) + "?path=" + urlEncode(path), {}, std::move(h));
  }
  test::HttpResponse post(const std::string& rest, const Json& body) {
    return req("POST", api(rest), encodeJSON(body), {{"Content-Type", "application/json"}});
  }
  // Builds the form by hand so that tests can leave out parts or send bad values. Values go in
  // unescaped as raw bytes, NUL included, so none may contain the boundary line.
  test::HttpResponse chunk(const std::vector<Part>& parts) {
    std::string body;
    for (auto& p : parts) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.file) body += "; filename=\"blob\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.value + "\r\n";
    }
    body += "--XyZ--\r\n";
    return req("POST", api("upload/chunk"), body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  // Gives an empty string when the reply has no error field.
  static std::string error(const test::HttpResponse& r) { return json(r).value("error", ""); }
  // Collects, at any depth, files with the marks of unfinished uploads and saves. An empty result
  // after an operation shows that it cleaned up its temporary files.
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
      auto n = e.path().filename().string();
      if (n.find(".uploading-") != std::string::npos || n.find(".tmp-") != std::string::npos)
        out.push_back(n);
    }
    return out;
  }

  static test::SshServer* server_;
  test::TempDir dir_{"hostdeck-sftp-api"};
  int64_t id_ = 0;
};

test::SshServer* SftpApiTest::server_ = nullptr;

}  // namespace

TEST_F(SftpApiTest, RoutesAnswerTheirErrors) {
  // An empty error means that only the status is compared. In the a%00b row the path decodes to
  // one with a NUL byte inside, which is refused as if it were missing.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/sftp/5/list/extra", 404, "not found"},
      {"GET", "/api/sftp/5", 404, "not found"},
      {"GET", "/api/sftp/x/list?path=/", 400, "invalid server id"},
      {"GET", "/api/sftp/5/frobnicate", 404, "not found"},
      {"GET", "/api/sftp/5/upload/finish", 404, "not found"},
      {"POST", "/api/sftp/5/list?path=/", 405, "method not allowed"},
      {"GET", "/api/sftp/5/list", 400, "path is required"},
      {"GET", "/api/sftp/5/list?path=a%00b", 400, "path is required"},
      {"GET", "/api/sftp/999/list?path=/", 400, ""},  // no such server: the credential's own error
      {"POST", "/api/sftp/5/mkdir", 400, "path is required"},
      {"POST", "/api/sftp/5/chmod", 400, "path/mode are required and mode must be 0-7777"},
      {"POST", "/api/sftp/5/upload/chunk", 400, "invalid multipart form"},
      {"POST", "/api/sftp/5/upload/commit", 400, "upload_id is required"},
  };
  for (auto& c : cases) {
    // POST cases send an empty object, so the body parses and the answer is about the missing
    // fields.
    auto r = req(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(error(r), c.error) << c.target;
    }
  }
  // 4096 is octal 10000, one above the largest mode allowed, 7777 (4095).
  auto big = post("chmod", Json{{"path", "/tmp"}, {"mode", 4096}});
  EXPECT_EQ(big.status, 400);

  // Doubled slashes are the same route.
  test::writeFile(at("f.txt"), "x");
  auto r = req("GET", "/api/sftp//" + std::to_string(id_) + "//list?path=" + urlEncode(dir_.path().string()));
  EXPECT_EQ(r.status, 200) << r.body;
  // A server that cannot be reached: 502 with the connect failure.
  store::Server gone;
  gone.Name = "gone";
  gone.Host = "127.0.0.1";
  // Nothing is expected to listen on this loopback port, so the connection fails before the
  // password matters.
  gone.Port = 9;
  gone.Username = "x";
  gone.PasswordEnc = *boot_->Crypto.Encrypt("x");
  auto created = boot_->Store->CreateServer(gone);
  ASSERT_TRUE(created);
  auto unreachable = req("GET", "/api/sftp/" + std::to_string(created->ID) + "/list?path=/");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(error(unreachable).rfind("无法连接服务器: 主机连接失败: ", 0), 0u) << unreachable.body;
}

TEST_F(SftpApiTest, ListingsAreSortedWithOwners) {
  // The login cannot read this file, but listing needs access only to the folder, so its size and
  // mode still appear.
  test::writeFile(at("b"), "bb", 0600);
  test::writeFile(at("A"), "a");
  test::writeFile(at("a"), "aaa");
  test::writeFile(at("it's here.txt"), "q");
  test::writeFile(at("caf\xE9.txt"), "latin-1 name");
  fs::create_directory(at("c"));
  auto r = get("list", dir_.path().string());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json(r);
  EXPECT_EQ(j["path"], dir_.path().string());
  std::vector<std::string> names;
  for (auto& e : j["entries"]) {
    names.push_back(e["name"]);
    // The files belong to the user running the test, so this expects the tests to run as root.
    EXPECT_EQ(e.value("owner", ""), "root") << e.dump();  // found even for the name with a quote
  }
  ASSERT_EQ(names.size(), 6u);
  // The folder comes first although its name sorts after a and b.
  EXPECT_EQ(names[0], "c");
  EXPECT_TRUE(j["entries"][0]["is_dir"].get<bool>());
  // A and a may come in either order; only their place between the folder and b is fixed.
  EXPECT_TRUE((names[1] == "A" && names[2] == "a") || (names[1] == "a" && names[2] == "A"));
  EXPECT_EQ(names[3], "b");
  EXPECT_EQ(names[4], "caf\xEF\xBF\xBD.txt");  // bytes that are not UTF-8 show as the replacement character
  EXPECT_EQ(names[5], "it's here.txt");
  // The mode is a plain JSON number, so octal 0600 travels as 384.
  EXPECT_EQ(j["entries"][3]["mode"], 0600);
  EXPECT_EQ(j["entries"][3]["size"], 2);
  std::string mtime = j["entries"][3]["mtime"];
  // A time ending in Z has 20 characters, and one with an offset such as +08:00 has 25.
  EXPECT_TRUE(mtime.size() == 20 || mtime.size() == 25) << mtime;  // RFC 3339, whole seconds

  // Such a name still downloads through the query, which carries raw bytes.
  auto d = get("download", at("caf\xE9.txt"));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "latin-1 name");

  auto missing = get("list", at("nope"));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error(missing).rfind("列目录失败: ", 0), 0u);
}

TEST_F(SftpApiTest, FilesReadAndSaveByteExactInTheirCharacterSets) {
  const std::string text = "中文 text — 第二行\n";
  // bytes is what must be on disk for the given encoding and bom. The names also cover loose
  // spelling: lower case, no hyphen, and spaces around the name. A bom of true adds a mark only
  // where the set has one, so the GBK row expects none.
  struct Case {
    std::string file, encoding;
    bool bom;
    std::string bytes;
  } cases[] = {
      {"gb.txt", "GBK", true, convert(text, "GB18030")},  // GB18030 has no byte-order mark
      {"le.txt", "UTF-16LE", true, "\xFF\xFE" + convert(text, "UTF-16LE")},
      {"be.txt", "utf16be", false, convert(text, "UTF-16BE")},
      {"u8.txt", " UTF-8 ", true, "\xEF\xBB\xBF" + text},
      {"big5.txt", "big5", false, convert("繁體", "BIG5")},
  };
  for (auto& c : cases) {
    test::writeFile(at(c.file), c.bytes, 0755);
    auto r = get("read", at(c.file));
    ASSERT_EQ(r.status, 200) << c.file;
    EXPECT_EQ(r.body, c.bytes) << c.file;  // reading converts nothing
    // The header says UTF-8 whatever the file holds, so a client must decode the raw bytes itself.
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    fs::remove(at(c.file));
    // The file is reset to other content, so a save that did nothing cannot pass. It belongs to
    // root with mode 755, which the login may not write; the save can succeed only by replacing
    // the file through the open folder.
    test::writeFile(at(c.file), "other", 0755);
    std::string content = c.file == "big5.txt" ? "繁體" : text;
    auto w = post("write",
                  Json{{"path", at(c.file)}, {"content", content}, {"encoding", c.encoding}, {"bom", c.bom}});
    ASSERT_EQ(w.status, 200) << c.file << " " << w.body;
    EXPECT_EQ(test::readFile(at(c.file)), c.bytes) << c.file;
    struct stat st {};
    ::stat(at(c.file).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.file;  // the file keeps its mode
  }
  EXPECT_TRUE(hidden().empty());

  auto ascii = post("write", Json{{"path", at("a.txt")}, {"content", "x"}, {"encoding", "ascii"}});
  EXPECT_EQ(ascii.status, 400);
  EXPECT_EQ(error(ascii), "不支持的编码: ascii");
  // Big5 has no code for this character, and the save is refused rather than written with a
  // substitute.
  auto unrepresentable = post("write", Json{{"path", at("a.txt")}, {"content", "😀"}, {"encoding", "big5"}});
  EXPECT_EQ(unrepresentable.status, 400);
  // Neither refused save above left a file behind.
  EXPECT_FALSE(fs::exists(at("a.txt")));
  auto badPath = post("write", Json{{"path", dir_.path().string() + "/."}, {"content", "x"}});
  EXPECT_EQ(badPath.status, 400);
  EXPECT_EQ(error(badPath), "invalid path");
  EXPECT_EQ(post("write", Json{{"content", "x"}}).status, 400);
  // A new file gets mode 644.
  ASSERT_EQ(post("write", Json{{"path", at("new.txt")}, {"content", "fresh"}}).status, 200);
  struct stat st {};
  ::stat(at("new.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Reading stops at 2 MiB.
  test::writeFile(at("exact"), std::string(2097152, 'e'));
  test::writeFile(at("over"), std::string(2097153, 'o'));
  // The limit of 2 * 1024 * 1024 bytes is inclusive; one byte more gives 413.
  EXPECT_EQ(get("read", at("exact")).body.size(), 2097152u);
  auto over = get("read", at("over"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error(over), "文件过大，请使用下载");
}

TEST_F(SftpApiTest, ChunkedUploadsAndTheirBadInput) {
  std::string content(2621440, '\0');  // 2.5 MiB in three pieces of at most 1 MiB
  // The pattern repeats every 251 bytes, which does not divide the piece size, so swapped pieces
  // would be noticed: the first piece starts with byte 0, the second with 192.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  auto start = post("upload/start", Json{{"path", at("up.bin")}, {"size", content.size()}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = json(start)["upload_id"];
  EXPECT_EQ(id.size(), 32u);
  // The last piece goes first, then the first, then the middle one, so only the offset can decide
  // where the data lands. substr cuts the last piece to the 524288 bytes that remain.
  for (size_t off : {size_t{2097152}, size_t{0}, size_t{1048576}}) {
    auto r = chunk(
        {{"upload_id", id}, {"offset", std::to_string(off)}, {"file", content.substr(off, 1048576), true}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(post("upload/commit", Json{{"upload_id", id}}).status, 200);
  EXPECT_EQ(test::readFile(at("up.bin")), content);
  EXPECT_TRUE(hidden().empty());

  // Ten bytes announced as twelve.
  auto shortUp = post("upload/start", Json{{"path", at("short.txt")}, {"size", 12}});
  std::string sid = json(shortUp)["upload_id"];
  ASSERT_EQ(chunk({{"upload_id", sid}, {"offset", "0"}, {"file", "0123456789", true}}).status, 200);
  // A failed commit also ends the upload: its temporary file is gone, and sid is used below as an
  // id that no longer exists.
  auto incomplete = post("upload/commit", Json{{"upload_id", sid}});
  EXPECT_EQ(incomplete.status, 502);
  EXPECT_EQ(error(incomplete), "提交上传失败: 上传不完整（已接收 10/12 字节）");
  EXPECT_TRUE(hidden().empty());
  EXPECT_FALSE(fs::exists(at("short.txt")));

  // This upload stays open through the cases below, so their refusals are about the fields and not
  // about its id.
  auto live =
      json(post("upload/start", Json{{"path", at("live.bin")}, {"size", 3}}))["upload_id"].get<std::string>();
  // The first id has the same 32-character form as a real one but was never issued. An offset must
  // be digits alone, so even +1 is refused.
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string error;
  } cases[] = {
      {{{"upload_id", "0123456789abcdef0123456789abcdef"}, {"offset", "0"}, {"file", "x", true}},
       400,
       "上传会话不存在或已过期"},
      {{{"upload_id", live}, {"offset", "abc"}, {"file", "x", true}}, 400, "invalid offset"},
      {{{"upload_id", live}, {"offset", "-1"}, {"file", "x", true}}, 400, "invalid offset"},
      {{{"upload_id", live}, {"offset", "+1"}, {"file", "x", true}}, 400, "invalid offset"},
      {{{"upload_id", live}, {"offset", "0"}}, 400, "upload_id/offset/file are required"},
      {{{"offset", "0"}, {"file", "x", true}}, 400, "upload_id/offset/file are required"},
      {{{"upload_id", sid}, {"offset", "0"}, {"file", "x", true}}, 400, "上传会话不存在或已过期"},  // ended
  };
  for (auto& c : cases) {
    auto r = chunk(c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error(r), c.error);
  }
  // The largest piece is accepted; one byte more is not.
  EXPECT_EQ(chunk({{"upload_id", live}, {"offset", "0"}, {"file", std::string(16777216, 'z'), true}}).status,
            200);
  auto tooBig = chunk({{"upload_id", live}, {"offset", "0"}, {"file", std::string(16777217, 'z'), true}});
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(error(tooBig), "分片过大");
  // Cancel removes the temporary file; cancelling again, or an unknown id, is fine; a commit after it is not.
  EXPECT_EQ(post("upload/cancel", Json{{"upload_id", live}}).status, 200);
  EXPECT_EQ(post("upload/cancel", Json{{"upload_id", live}}).status, 200);
  EXPECT_EQ(error(post("upload/commit", Json{{"upload_id", live}})), "上传会话不存在或已过期");
  EXPECT_TRUE(hidden().empty());

  // A negative size gets the same answer as a missing one.
  EXPECT_EQ(error(post("upload/start", Json{{"path", at("neg")}, {"size", -1}})), "path/size are required");
  EXPECT_EQ(error(post("upload/start", Json{{"path", "/"}, {"size", 1}})), "invalid path");
  // A path that ends in .. names a folder and gives no file name to upload to, like the bare root
  // above.
  EXPECT_EQ(error(post("upload/start", Json{{"path", at("..")}, {"size", 1}})), "invalid path");
  auto noDir = post("upload/start", Json{{"path", at("missing/x.bin")}, {"size", 1}});
  // The request itself is valid here; the failure comes from the server's file system, hence 502
  // and not 400.
  EXPECT_EQ(noDir.status, 502);
  EXPECT_EQ(error(noDir).rfind("创建上传会话失败: ", 0), 0u);
}

TEST_F(SftpApiTest, DownloadsStreamWithRanges) {
  std::string content;
  // Each byte is the last digit of its own offset, so a range that starts one byte off gives
  // different text.
  for (int i = 0; i < 1000000; ++i) content += static_cast<char>('0' + i % 10);
  test::writeFile(at("报告 2024.txt"), content);
  auto whole = get("download", at("报告 2024.txt"));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type").value_or(""), "application/octet-stream");
  // The name is sent twice: percent-encoded as UTF-8 in filename*, and as it is in filename.
  EXPECT_EQ(whole.header("Content-Disposition").value_or(""),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%202024.txt; filename=\"报告 2024.txt\"");
  // Range ends are inclusive, so 10-19 is ten bytes. A suffix of 5 starts at 1000000 - 5 = 999995,
  // and an end past the file is cut to 999999. A start of 1000000 is one past the last byte and
  // gives 416, as does a reversed range.
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/1000000"},
      {"bytes=999990-", 206, content.substr(999990), "bytes 999990-999999/1000000"},
      {"bytes=-5", 206, content.substr(999995), "bytes 999995-999999/1000000"},
      {"bytes=500000-2000000", 206, content.substr(500000), "bytes 500000-999999/1000000"},
      {"bytes=1000000-", 416, "", "bytes */1000000"},
      {"bytes=5-1", 416, "", "bytes */1000000"},
      {"bytes=0-1,5-6", 200, content, ""},  // several ranges: the whole file
  };
  for (auto& c : cases) {
    auto r = get("download", at("报告 2024.txt"), {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // For a 416 only the status and Content-Range are compared, not the body.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange) << c.range;
  }
  fs::create_directory(at("folder"));
  auto dir = get("download", at("folder"));
  EXPECT_EQ(dir.status, 502);
  EXPECT_EQ(error(dir).rfind("打开文件失败: ", 0), 0u);
  EXPECT_EQ(get("download", at("none")).status, 502);
  EXPECT_EQ(get("download", at("none")).status, 502);  // the session survives refusals
}

TEST_F(SftpApiTest, CopyMoveRenameChmodAndDelete) {
  // Paths are compared in normalised form: /a/./b/ and /a//b both become /a/b, and /x/.. becomes
  // the root. The checks run in both directions, since copying a folder into itself or over its
  // own parent cannot work.
  struct Case {
    std::string src, dst, error;
  } invalid[] = {
      {"/a", "/a/b", "目标不能位于源目录内部"}, {"/a/b", "/a", "源不能位于目标目录内部"},
      {"/a/./b/", "/a//b", "源与目标相同"},     {"/", "/x", "不能复制/移动根目录"},
      {"/x/..", "/y", "不能复制/移动根目录"},   {"", "/y", "src/dst are required"},
  };
  for (auto& c : invalid) {
    auto r = post("copy", Json{{"src", c.src}, {"dst", c.dst}});
    EXPECT_EQ(r.status, 400) << c.src;
    EXPECT_EQ(error(r), c.error) << c.src;
  }
  fs::create_directories(at("src dir/inner"));
  test::writeFile(at("src dir/inner/it's.txt"), "quoted");
  test::writeFile(at("-rf"), "looks like an option");
  // The test process made these folders, so the login needs write permission on them to take
  // entries out during the move and the later remove.
  for (const char* d : {"src dir", "src dir/inner"}) fs::permissions(at(d), fs::perms::all);
  ASSERT_EQ(post("copy", Json{{"src", at("src dir")}, {"dst", at("copy dir")}}).status, 200);
  EXPECT_EQ(test::readFile(at("copy dir/inner/it's.txt")), "quoted");
  // Without overwrite an existing target is refused, for copy and move alike.
  auto exists = post("copy", Json{{"src", at("src dir")}, {"dst", at("copy dir")}});
  EXPECT_EQ(exists.status, 502);
  EXPECT_EQ(error(exists), "复制失败: 目标已存在");
  EXPECT_EQ(error(post("move", Json{{"src", at("src dir")}, {"dst", at("copy dir")}})),
            "移动失败: 目标已存在");
  ASSERT_EQ(post("move", Json{{"src", at("src dir")}, {"dst", at("copy dir")}, {"overwrite", true}}).status,
            200);
  EXPECT_FALSE(fs::exists(at("src dir")));
  EXPECT_TRUE(fs::exists(at("copy dir/inner/it's.txt")));
  auto failed = post("copy", Json{{"src", at("nothing")}, {"dst", at("else")}});
  EXPECT_EQ(failed.status, 502);
  // The reply passes on the reason reported by the server's side.
  EXPECT_NE(error(failed).find("No such file"), std::string::npos) << failed.body;

  ASSERT_EQ(post("rename", Json{{"old_path", at("-rf")}, {"new_path", at("renamed")}}).status, 200);
  EXPECT_EQ(test::readFile(at("renamed")), "looks like an option");
  EXPECT_EQ(error(post("rename", Json{{"old_path", at("x")}})), "old_path/new_path are required");
  ASSERT_EQ(post("mkdir", Json{{"path", at("made")}}).status, 200);
  EXPECT_EQ(error(post("mkdir", Json{{"path", at("made")}})).rfind("创建文件夹失败: ", 0), 0u);
  ASSERT_EQ(post("chmod", Json{{"path", at("made")}, {"mode", 0750}}).status, 200);
  struct stat st {};
  ::stat(at("made").c_str(), &st);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may have been
  // set. The login may change this mode because mkdir made the folder in its name.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Renaming changed the name but not the owner, so the login may not change this file's mode.
  auto notMine = post("chmod", Json{{"path", at("renamed")}, {"mode", 0777}});  // owned by root
  EXPECT_EQ(notMine.status, 502);
  EXPECT_EQ(error(notMine).rfind("修改权限失败: ", 0), 0u);

  // A tree with a link to a folder outside it: the link goes, the outside stays.
  test::TempDir outside("hostdeck-sftp-outside");
  test::writeFile(outside.file("keep.txt"), "keep");
  fs::create_directory_symlink(outside.path(), at("copy dir/out"));
  ASSERT_EQ(post("remove", Json{{"path", at("copy dir")}}).status, 200);
  EXPECT_FALSE(fs::exists(at("copy dir")));
  EXPECT_EQ(test::readFile(outside.file("keep.txt")), "keep");
  // Removing something that is already gone is an error, unlike cancelling an upload twice.
  EXPECT_EQ(error(post("remove", Json{{"path", at("copy dir")}})).rfind("删除失败: ", 0), 0u);
}

TEST_F(SftpApiTest, DeletingTheServerEndsItsFileSessions) {
  ASSERT_EQ(get("list", dir_.path().string()).status, 200);
  // The listing opened a session, and it stays open after the reply for later requests.
  EXPECT_EQ(running_->app->sftp().size(), 1u);
  ASSERT_EQ(req("DELETE", "/api/servers/" + std::to_string(id_)).status, 200);
  // The session is already gone when the delete request returns, so no waiting is needed.
  EXPECT_EQ(running_->app->sftp().size(), 0u);
}

TEST_F(SftpApiTest, GuestsReachTheirOwnConnectionWithAnyId) {
  test::writeFile(at("guest.txt"), "for the guest");
  auto created = req("POST", "/api/guest/session",
                     encodeJSON(Json{{"host", server_->host()},
                                     {"port", server_->port()},
                                     {"username", server_->user()},
                                     {"password", server_->password()}}));
  ASSERT_EQ(created.status, 200) << created.body;
  std::string token = json(created)["token"];
  // The id in the path is 0 here and 77 below. With a guest token it does not choose the server,
  // and the token works as a query parameter or as a header.
  auto viaQuery = req("GET", "/api/sftp/0/download?path=" + urlEncode(at("guest.txt")) + "&guest=" + token);
  EXPECT_EQ(viaQuery.status, 200);
  EXPECT_EQ(viaQuery.body, "for the guest");
  auto viaHeader =
      req("GET", "/api/sftp/77/read?path=" + urlEncode(at("guest.txt")), {}, {{"X-Guest-Token", token}});
  EXPECT_EQ(viaHeader.body, "for the guest");
  // One session for the guest's connection, apart from the saved server's.
  EXPECT_EQ(running_->app->sftp().size(), 1u);
  ASSERT_EQ(get("list", dir_.path().string()).status, 200);
  // The request without a token goes to the saved server id_, which opens a session of its own
  // beside the guest's.
  EXPECT_EQ(running_->app->sftp().size(), 2u);
}
