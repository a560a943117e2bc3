// The file manager's endpoints under /api/sftp/{id}/: browse, change and transfer files of a saved server or
// of the request's guest connection. SFTP operations run through the hub's cached session under the
// request's context; copy, move and the owner lookup run as shell commands on the pooled connection.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "api/app.h"
#include "api/files/remote_path.h"
#include "api/files/text_encoding.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/multipart.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

using http::Request;
using http::ResponseWriter;
using namespace std::chrono_literals;

// Marks errors raised while opening the session, so that openError can tell a failed connection
// (502) from a refused login or credential lookup (400).
constexpr const char* kKindSftpConnect = "sftp.connect";
constexpr size_t kMaxReadBytes = 2 * 1024 * 1024;
// Bounds the whole JSON body, with its escapes and field names, not the text alone, so the longest
// text that can be saved is somewhat shorter.
constexpr size_t kMaxWriteBody = 5 * 1024 * 1024;
// The file bytes of one piece; the multipart reader is allowed 64 KiB more for the other fields
// and the part headers.
constexpr size_t kMaxChunk = 16 * 1024 * 1024;
// A whole directory listing, however large or slow the server.
constexpr auto kListDeadline = std::chrono::seconds(120);

struct PathBody {
  std::string path;
  void readJSON(JsonReader& r) { r.field("path", path); }
};
struct RenameBody {
  std::string old_path, new_path;
  void readJSON(JsonReader& r) { r.field("old_path", old_path).field("new_path", new_path); }
};
struct ChmodBody {
  std::string path;
  uint32_t mode = 0;
  void readJSON(JsonReader& r) { r.field("path", path).field("mode", mode); }
};
struct CopyMoveBody {
  std::string src, dst;
  bool overwrite = false;
  void readJSON(JsonReader& r) { r.field("src", src).field("dst", dst).field("overwrite", overwrite); }
};
struct UploadStartBody {
  std::string path;
  int64_t size = 0;
  void readJSON(JsonReader& r) { r.field("path", path).field("size", size); }
};
struct UploadIdBody {
  std::string upload_id;
  void readJSON(JsonReader& r) { r.field("upload_id", upload_id); }
};
struct WriteBody {
  std::string path, content, encoding;
  bool bom = false;
  void readJSON(JsonReader& r) {
    r.field("path", path).field("content", content).field("encoding", encoding).field("bom", bom);
  }
};

// The body as JSON into `out`; false (nothing answered) when it is not JSON of that shape or too long.
template <class T>
bool readBody(Request& req, T& out, size_t limit = http::kMaxJSONBody) {
  auto body = req.readBody(limit);
  if (!body) return false;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return false;
  JsonReader r(*j);
  // Filled aside and moved into `out` only when every field had the right type, so a refused body
  // leaves the caller's struct unchanged.
  T tmp{};
  tmp.readJSON(r);
  if (!r.ok()) return false;
  out = std::move(tmp);
  return true;
}

// A path for a shell command: quoted, and never taken for an option (a relative path starting with "-" is
// written "./-…").
std::string shellPath(const std::string& p) {
  // The "./" matters most for `find`, which would read a leading "-" as part of its expression;
  // cp, mv and rm also get "--".
  return shellQuote(p.starts_with("-") ? "./" + p : p);
}

OrderedJson fileJSON(const ssh::SFTPFile& f) {
  OrderedJson j;
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["mode"] = f.Mode;
  j["mtime"] = rfc3339(f.ModTime);
  j["is_dir"] = f.IsDir;
  // Left out when unknown, so the page can tell a missing owner from a name.
  if (!f.Owner.empty()) j["owner"] = f.Owner;
  return j;
}

// Owner names from `find -printf '%p\0%u\0'`: NUL-terminated (path, user) pairs; an unfinished last pair is
// ignored.
std::map<std::string, std::string> parseOwners(std::string_view out) {
  std::map<std::string, std::string> owners;
  size_t i = 0;
  for (;;) {
    // Each round takes one pair: "/d/a", NUL, "root", NUL yields a → root, and `i` then stands on
    // the next path. NUL is the separator because a file name may contain spaces and newlines.
    size_t a = out.find('\0', i);
    if (a == std::string_view::npos) break;
    size_t b = out.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    // Keyed by base name alone, which is unique because the command lists the children of a single
    // directory.
    std::string name = pathBase(out.substr(i, a - i));
    std::string user(out.substr(a + 1, b - a - 1));
    i = b + 1;
    if (name == "." || name == "/" || name.empty()) continue;
    if (!user.empty()) owners[name] = user;
  }
  return owners;
}

// A single "bytes=" range of a file of `size` bytes: [first, last]. nullopt when the header is absent or
// names several ranges (the whole file is sent); {-1,-1} when it cannot be satisfied.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view h, int64_t size) {
  h = trimSpace(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view set = trimSpace(h.substr(6));
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  const std::pair<int64_t, int64_t> bad{-1, -1};
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return bad;
  auto a = trimSpace(set.substr(0, dash)), b = trimSpace(set.substr(dash + 1));
  // Signs are refused before parseInt64 sees them: "5--7" splits at its first dash into "5" and
  // "-7", and the second half fails here.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (a.empty()) {  // the last N bytes
    if (!digits(b)) return bad;
    auto n = parseInt64(b);
    if (!n || *n == 0 || size == 0) return bad;
    // With 1000 bytes, "bytes=-200" gives [800, 999]; "bytes=-5000" asks for more than there is
    // and gives the whole file, [0, 999].
    return std::make_pair(std::max<int64_t>(0, size - *n), size - 1);
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return bad;
  auto first = parseInt64(a);
  // Offsets count from 0, so "bytes=1000-" of a 1000-byte file starts just past the end. An empty
  // file satisfies no range at all.
  if (!first || *first >= size) return bad;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseInt64(b);
    if (!l || *l < *first) return bad;
    // An end beyond the file is cut, not refused: "bytes=900-5000" of 1000 bytes gives [900, 999].
    last = std::min(*l, size - 1);
  }
  return std::make_pair(*first, last);
}

// Stops a read once enough bytes were taken.
const char* kEnough = "enough";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

namespace {

// What one request's branches share. It holds references to the handler's own objects, so it must
// not outlive the call, and operations handed to the hub must not capture it.
struct SftpRequest {
  App& app;
  Request& req;
  ResponseWriter& w;
  int64_t id;

  std::string sessionPrefix() {
    // A guest token wins over the id in the path. The colon closing the server's prefix keeps
    // closePrefix("srv:7:") from also dropping the sessions of server 70.
    std::string token = guestToken(req);
    return !token.empty() ? "quick:" + token : "srv:" + std::to_string(id) + ":";
  }

  Result<std::shared_ptr<sftpEntry>> open() {
    auto cred = app.requestCredential(req, id);
    if (!cred) return cred.error();
    // Ten seconds bound the wait for a session, including a new dial; the operations that follow
    // run under the request's own context.
    auto ctx = Context::withTimeout(req.context(), 10s);
    auto e = app.sftp().acquire(ctx, sessionPrefix(), *cred);
    if (e) return e;
    // A refused login keeps its own kind, so openError answers it with 400 and not as an
    // unreachable server.
    if (e.error().is(ssh::kKindAuthFailed)) return e.error();
    // The page shows the dial's own words ("主机连接失败: 10.0.0.5:22 拒绝连接…"); the kind says it was
    // the connection, not the operation, that failed.
    return Error::withCause(e.error().message(), e.error(), kKindSftpConnect);
  }

  void openError(const Error& e) {
    if (e.is(kKindSftpConnect)) return http::writeErr(w, 502, "无法连接服务器: " + e.message());
    http::writeErr(w, 400, e.message());
  }

  // Opens the session, answering the failure; nullptr then.
  std::shared_ptr<sftpEntry> openOrAnswer() {
    auto e = open();
    if (!e) {
      openError(e.error());
      return nullptr;
    }
    return *e;
  }

  // One SFTP operation without a result, answered {"ok":true} or 502 with `prefix`.
  void simple(const std::string& prefix, std::function<Status(ssh::SFTP&, const Context&)> op) {
    auto entry = openOrAnswer();
    if (!entry) return;
    const Context& ctx = req.context();
    // `op` and the context are captured by value, and not `this`: when the context ends first, run
    // returns while the operation may still be busy on its task.
    auto st = app.sftp().run(ctx, entry, [op, ctx](ssh::SFTP& sf) { return op(sf, ctx); });
    if (!st) return http::writeErr(w, 502, prefix + st.error().message());
    http::writeOK(w);
  }
};

}  // namespace

// Turns the path into an operation name and runs the matching branch. A branch checks the method
// first (allowMethods has already answered when it returns false), then its arguments, and answers
// exactly once before it returns. A name that matches no branch falls through to the 404 at the
// end.
void App::handleSFTP(Request& req, ResponseWriter& w) {
  std::vector<std::string> pieces;
  // The path must start with "/api/sftp/", as substr throws on a shorter one. Empty pieces are
  // dropped, so doubled and trailing slashes do not matter: "/api/sftp/7/upload/chunk/" becomes
  // "7", "upload", "chunk" and the operation "upload/chunk".
  for (auto& p : split(std::string_view(req.path()).substr(std::string_view("/api/sftp/").size()), '/')) {
    if (!p.empty()) pieces.push_back(p);
  }
  std::string op;
  if (pieces.size() == 2) {
    op = pieces[1];
  } else if (pieces.size() == 3 && pieces[1] == "upload") {
    op = "upload/" + pieces[2];
  } else {
    return http::writeNotFound(w);
  }
  auto id = parseInt64(pieces[0]);
  if (!id) return http::writeErr(w, 400, "invalid server id");
  SftpRequest r{*this, req, w, *id};
  const Context& ctx = req.context();

  if (op == "list") {
    if (!http::allowMethods(req, w, {"GET"})) return;
    std::string path = req.query("path").value_or("");
    if (!usablePath(path)) return http::writeErr(w, 400, "path is required");
    auto entry = r.openOrAnswer();
    if (!entry) return;
    // "~" is a shell notation that SFTP does not expand; the real path of "." is asked for
    // instead. The resolved path then replaces "~" for the listing, the owner lookup, where
    // quoting would keep the shell from expanding it, and the answer.
    if (path == "~") {
      // The login's home directory, where the file panel starts; the answer names it.
      auto home = sftp_.call<std::string>(ctx, entry, [ctx](ssh::SFTP& sf) { return sf.RealPath(ctx, "."); });
      if (!home) return http::writeErr(w, 502, "列目录失败: " + home.error().message());
      path = *home;
    }
    // A listing has a deadline of its own: a server that stops answering must not hold the request for ever.
    auto lctx = Context::withTimeout(ctx, kListDeadline);
    auto files = sftp_.call<std::vector<ssh::SFTPFile>>(
        lctx, entry, [lctx, path](ssh::SFTP& sf) { return sf.List(lctx, path); });
    if (!files) return http::writeErr(w, 502, "列目录失败: " + files.error().message());
    // Owners, best effort: SFTP carries only numeric ids.
    if (!files->empty() && ssh_ != nullptr) {
      if (auto cred = requestCredential(req, *id)) {
        // -H follows the path itself when it is a symbolic link to a directory, and the two depth
        // limits leave just its direct children. The exit status is not looked at: find fails as a
        // whole over one unreadable entry, yet the pairs it printed are still good. Without output
        // the entries go out without owners.
        auto res = ssh_->Run(
            ctx, *cred,
            "find -H " + shellPath(path) + " -mindepth 1 -maxdepth 1 -printf '%p\\0%u\\0' 2>/dev/null", 8s);
        if (!res.output.empty()) {
          auto owners = parseOwners(res.output);
          for (auto& f : *files) {
            // Command output arrives as valid UTF-8 (other bytes as "?"): names are compared in that form.
            if (auto it = owners.find(toValidUTF8(f.Name, "?")); it != owners.end()) f.Owner = it->second;
          }
        }
      }
    }
    OrderedJson entries = OrderedJson::array();
    for (const auto& f : *files) entries.push_back(fileJSON(f));
    OrderedJson out;
    out["path"] = path;
    out["entries"] = std::move(entries);
    return http::writeJSON(w, 200, out);
  }

  if (op == "mkdir" || op == "remove") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    PathBody b;
    if (!readBody(req, b) || !usablePath(b.path)) return http::writeErr(w, 400, "path is required");
    if (op == "mkdir")
      return r.simple("创建文件夹失败: ",
                      [p = b.path](ssh::SFTP& sf, const Context& c) { return sf.Mkdir(c, p); });
    return r.simple("删除失败: ", [p = b.path](ssh::SFTP& sf, const Context& c) { return sf.Remove(c, p); });
  }

  if (op == "rename") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    RenameBody b;
    if (!readBody(req, b) || !usablePath(b.old_path) || !usablePath(b.new_path))
      return http::writeErr(w, 400, "old_path/new_path are required");
    return r.simple("重命名失败: ",
                    [b](ssh::SFTP& sf, const Context& c) { return sf.Rename(c, b.old_path, b.new_path); });
  }

  if (op == "chmod") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    ChmodBody b;
    // The limit covers the nine permission bits plus setuid, setgid and sticky. JSON has no octal
    // numbers, so 0755 arrives as 493 and the highest accepted value is 4095.
    if (!readBody(req, b) || !usablePath(b.path) || b.mode > 07777)
      return http::writeErr(w, 400, "path/mode are required and mode must be 0-7777");
    return r.simple("修改权限失败: ",
                    [b](ssh::SFTP& sf, const Context& c) { return sf.Chmod(c, b.path, b.mode); });
  }

  if (op == "copy" || op == "move") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    const std::string fail = op == "copy" ? "复制失败: " : "移动失败: ";
    CopyMoveBody b;
    if (!readBody(req, b) || !usablePath(b.src) || !usablePath(b.dst))
      return http::writeErr(w, 400, "src/dst are required");
    // Cleaned first, since the checks below compare plain text: "/a/b/" and "/a/./b" have to be
    // recognised as the same path.
    std::string src = cleanPath(b.src), dst = cleanPath(b.dst);
    if (src == "/" || dst == "/") return http::writeErr(w, 400, "不能复制/移动根目录");
    if (src == dst) return http::writeErr(w, 400, "源与目标相同");
    // The added "/" makes the comparison stop at a whole name: "/a/bc" is not inside "/a/b", while
    // "/a/b/c" is.
    if (dst.starts_with(src + "/")) return http::writeErr(w, 400, "目标不能位于源目录内部");
    // With overwrite the target is deleted before the copy, which would take a source inside it
    // along.
    if (src.starts_with(dst + "/")) return http::writeErr(w, 400, "源不能位于目标目录内部");
    auto entry = r.openOrAnswer();
    if (!entry) return;
    bool exists = false;
    auto st = sftp_.run(ctx, entry, [ctx, dst, &exists](ssh::SFTP& sf) -> Status {
      // Lstat looks at the name itself, so a symbolic link whose target is missing still counts as
      // existing.
      auto info = sf.Lstat(ctx, dst);
      if (info) {
        exists = true;
        return {};
      }
      // A missing target is the normal case and leaves `exists` false; another error ends the
      // request, because it leaves open whether something would be overwritten.
      return info.error().is(ssh::kKindNoSuchFile) ? Status{} : Status(info.error());
    });
    if (!st) return http::writeErr(w, 502, fail + st.error().message());
    if (exists && !b.overwrite) return http::writeErr(w, 502, fail + "目标已存在");
    auto cred = requestCredential(req, *id);
    if (!cred) return http::writeErr(w, 400, cred.error().message());
    if (ssh_ == nullptr) return http::writeErr(w, 502, fail + "ssh service unavailable");
    std::string cmd = (op == "copy" ? "cp -Rp -- " : "mv -- ") + shellPath(src) + " " + shellPath(dst);
    // Given an existing directory as target, cp and mv would put the source inside it, so the old
    // target goes first and the result gets exactly the name `dst`. The "&&" skips the copy when
    // the removal failed.
    if (b.overwrite) cmd = "rm -rf -- " + shellPath(dst) + " && " + cmd;
    auto res = ssh_->Run(Context::withTimeout(ctx, 600s), *cred, cmd, 600s);
    if (!res.status) {
      // What the command printed, such as a "Permission denied" with its path, says more than the
      // status, which serves only when there was no output.
      std::string out(trimSpace(res.output));
      return http::writeErr(w, 502, fail + (out.empty() ? res.status.error().message() : out));
    }
    return http::writeOK(w);
  }

  if (op == "download" || op == "read") {
    if (!http::allowMethods(req, w, {"GET"})) return;
    std::string path = req.query("path").value_or("");
    if (!usablePath(path)) return http::writeErr(w, 400, "path is required");
    auto entry = r.openOrAnswer();
    if (!entry) return;
    using Opened = std::pair<std::shared_ptr<ssh::RemoteFile>, int64_t>;
    auto opened = sftp_.call<Opened>(ctx, entry, [ctx, path](ssh::SFTP& sf) -> Result<Opened> {
      // Stat follows symbolic links, so a link to a directory is refused here as well, before a
      // handle is opened.
      auto info = sf.Stat(ctx, path);
      if (!info) return info.error();
      if (info->IsDir) return Error("是一个文件夹，不能作为文件打开");
      auto f = sf.OpenReader(ctx, path);
      if (!f) return f.error();
      return Opened{std::shared_ptr<ssh::RemoteFile>(std::move(f->first)), f->second};
    });
    if (!opened) return http::writeErr(w, 502, "打开文件失败: " + opened.error().message());
    auto [file, size] = *opened;
    // Closed with a deadline of its own, whatever happened to the request.
    struct Closer {
      std::shared_ptr<ssh::RemoteFile> f;
      // The request's context may already have ended, and a close under it could not complete;
      // hence the background context. This runs on each return below, including the error answers.
      ~Closer() { (void)f->Close(Context::withTimeout(Context::background(), 5s)); }
    } closer{file};

    if (op == "read") {
      std::string text;
      auto st = file->ReadAll(ctx, 0, [&](std::string_view piece) -> Status {
        // Keeps at most one byte beyond the limit: that byte proves the file too long without
        // reading the rest, and a file of exactly 2 MiB still passes.
        text.append(piece.substr(0, kMaxReadBytes + 1 - text.size()));
        return text.size() > kMaxReadBytes ? Status(Error(kEnough)) : Status{};
      });
      // Tested before `st`, because stopping the read with kEnough is an error to ReadAll too and
      // would be answered as a failed read.
      if (text.size() > kMaxReadBytes) return http::writeErr(w, 413, "文件过大，请使用下载");
      if (!st) return http::writeErr(w, 502, "读取文件失败: " + st.error().message());
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(200);
      w.write(text);
      return;
    }

    // `last` is inclusive, as in the header. Without a usable range the whole file goes out with
    // status 200: for 1000 bytes, 0 to 999.
    int64_t first = 0, last = size - 1;
    int status = 200;
    if (auto rangeHeader = req.header("Range"); !rangeHeader.empty()) {
      if (auto range = parseRange(rangeHeader, size)) {
        // The {-1,-1} of parseRange; the answer names the real size so the client can ask again
        // with a range that fits.
        if (range->first < 0) {
          w.header().set("Content-Range", "bytes */" + std::to_string(size));
          return http::writeErr(w, 416, "请求的范围无效");
        }
        std::tie(first, last) = *range;
        status = 206;
        w.header().set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size));
      }
    }
    // Both ends count: [900, 999] is 100 bytes. An empty file gets 0.
    const int64_t length = size == 0 ? 0 : last - first + 1;
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(length));
    w.header().set("Content-Disposition", contentDisposition(pathBase(path)));
    w.header().set("Accept-Ranges", "bytes");
    w.writeHeader(status);
    w.flush();
    if (length == 0 || req.method() == "HEAD") return;
    // Streamed outside the session's operation: a client that goes away ends the copy and the file is
    // closed; the session stays.
    int64_t sent = 0;
    (void)file->ReadAll(ctx, static_cast<uint64_t>(first), [&](std::string_view piece) -> Status {
      // A piece may reach past the end of the range: with length 100 and 80 bytes sent, only 20 of
      // a 32-byte piece are written. More would break the announced Content-Length.
      auto take = std::min<int64_t>(static_cast<int64_t>(piece.size()), length - sent);
      w.write(piece.substr(0, static_cast<size_t>(take)));
      sent += take;
      if (w.failed()) return Error("http: client went away");
      // Ends the read as soon as the range is complete, so a short range at the start of a large
      // file does not fetch the remainder.
      return sent >= length ? Status(Error(kEnough)) : Status{};
    });
    return;
  }

  if (op == "write") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    WriteBody b;
    if (!readBody(req, b, kMaxWriteBody) || !usablePath(b.path))
      return http::writeErr(w, 400, "path/content are required");
    // Encoded before a session is opened, so text that the chosen encoding cannot hold is refused
    // without touching the server or the file.
    auto bytes = encodeTextContent(b.content, b.encoding, b.bom);
    if (!bytes) return http::writeErr(w, 400, bytes.error().message());
    auto entry = r.openOrAnswer();
    if (!entry) return;
    std::string target = uploadTarget(b.path);
    if (target.empty()) return http::writeErr(w, 400, "invalid path");
    std::string temp = tempSibling(target, ".tmp-");
    // Shared, not referenced: the operation runs on a task of its own and may still use both after
    // run has returned, and the fallback below needs the same bytes again.
    auto data = std::make_shared<const std::string>(std::move(*bytes));
    auto created = std::make_shared<bool>(false);
    // Main attempt: write a temporary sibling and move it over the target, so a reader never sees half a
    // file and the target keeps its permissions.
    auto st = sftp_.run(ctx, entry, [=](ssh::SFTP& sf) -> Status {
      uint32_t mode = 0644;
      // 0644 is for a new file, or one whose mode cannot be read. The mask keeps the permission
      // bits only: 0100755, a regular file's full mode, becomes 0755.
      if (auto info = sf.Stat(ctx, target)) mode = info->Mode & 0777;
      auto f = sf.CreateWriter(ctx, temp);
      if (!f) return Error::wrap("创建临时文件失败: ", f.error());
      *created = true;
      auto n = (*f)->WriteAt(ctx, *data, 0);
      // Closed before the write's result is examined, so a failed write does not leave the handle
      // open on the session. The close is checked as well, since a server may report a write error
      // only then.
      auto c = (*f)->Close(ctx);
      if (!n) return Error::wrap("写入临时文件失败: ", n.error());
      if (!c) return Error::wrap("关闭临时文件失败: ", c.error());
      if (auto m = sf.Chmod(ctx, temp, mode); !m) return Error::wrap("设置文件权限失败: ", m.error());
      if (auto m = sf.ReplaceRename(ctx, temp, target); !m)
        return Error::wrap("替换目标文件失败: ", m.error());
      return {};
    });
    if (!st && *created) {
      // Whatever part of it was written: no hidden leftovers beside the user's file.
      auto cctx = Context::withTimeout(Context::background(), 15s);
      (void)sftp_.run(cctx, entry, [cctx, temp](ssh::SFTP& sf) { return sf.Remove(cctx, temp); });
    }
    // Writing in place needs a working connection and time left; after a connection error or a
    // passed deadline a second attempt would only fail again, or fail halfway through the target.
    if (!st && !isSFTPConnError(st.error()) && st.error().message() != Context::kDeadlineExceeded) {
      // A directory that lets us write the file but not create or rename beside it: write in place.
      auto fb = sftp_.run(ctx, entry, [=](ssh::SFTP& sf) -> Status {
        auto f = sf.CreateWriter(ctx, target);
        if (!f) return f.error();
        auto n = (*f)->WriteAt(ctx, *data, 0);
        auto c = (*f)->Close(ctx);
        if (!n) return n.error();
        return c;
      });
      // A successful fallback makes the save a success. Otherwise both messages are shown, as the
      // first explains why the file was not replaced in the usual way.
      st = fb ? Status{}
              : Status(Error(st.error().message() + "（直接覆盖保存也失败: " + fb.error().message() + "）"));
    }
    if (!st) return http::writeErr(w, 502, "保存失败: " + st.error().message());
    return http::writeOK(w);
  }

  if (op == "upload/start") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    UploadStartBody b;
    // A size of 0 is valid: an empty file is uploaded by a start and a commit.
    if (!readBody(req, b) || !usablePath(b.path) || b.size < 0)
      return http::writeErr(w, 400, "path/size are required");
    std::string target = uploadTarget(b.path);
    if (target.empty()) return http::writeErr(w, 400, "invalid path");
    auto entry = r.openOrAnswer();
    if (!entry) return;
    auto up = sftp_.startUpload(ctx, entry, target, b.size);
    if (!up) return http::writeErr(w, 502, "创建上传会话失败: " + up.error().message());
    return http::writeJSON(w, 200, Json{{"upload_id", (*up)->id}});
  }

  if (op == "upload/chunk") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    // The body is read part by part as it arrives; the fields may come in any order, and when one
    // is repeated its last value counts.
    auto mr = http::MultipartReader::create(req, kMaxChunk + 64 * 1024);
    if (!mr) return http::writeErr(w, 400, "invalid multipart form");
    std::string uploadID, offsetText, data;
    bool haveFile = false;
    // Reads the current part into `out`, up to `limit` bytes; true when it was longer.
    auto readPart = [&](std::string& out, size_t limit) -> Result<bool> {
      // Read in place: the buffer grows ahead of the bytes instead of each piece being copied twice.
      for (;;) {
        size_t had = out.size();
        // Asks for up to one byte more than allowed, which is how a longer part shows. For the
        // limit 128 the first read wants 129 bytes; if all arrive, the buffer is cut to 128 and
        // the result is true. `had` never exceeds the limit here, so `want` is at least 1 and a
        // read of 0 can only mean the end of the part.
        size_t want = std::min<size_t>(256 * 1024, limit + 1 - had);
        out.resize(had + want);
        auto n = mr->read(out.data() + had, want);
        out.resize(had + (n ? *n : 0));
        if (!n) return n.error();
        if (*n == 0) return false;
        if (out.size() > limit) {
          out.resize(limit);
          return true;
        }
      }
    };
    for (;;) {
      auto part = mr->next();
      if (!part) return http::writeErr(w, 400, "invalid multipart data");
      if (!*part) break;
      if ((*part)->name == "upload_id") {
        uploadID.clear();
        // Only read errors matter here: an overlong id is cut to 128 bytes and then matches no
        // upload, as ids have 32 digits.
        if (!readPart(uploadID, 128)) return http::writeErr(w, 400, "invalid multipart data");
      } else if ((*part)->name == "offset") {
        offsetText.clear();
        if (!readPart(offsetText, 64)) return http::writeErr(w, 400, "invalid multipart data");
      } else if ((*part)->name == "file") {
        data.clear();
        data.reserve(1 << 20);  // the page's pieces
        auto longer = readPart(data, kMaxChunk);
        if (!longer) return http::writeErr(w, 502, "读取分片失败: " + longer.error().message());
        if (*longer) return http::writeErr(w, 413, "分片过大");
        haveFile = true;
      }
    }
    if (uploadID.empty() || offsetText.empty() || !haveFile)
      return http::writeErr(w, 400, "upload_id/offset/file are required");
    auto offset = parseInt64(offsetText);
    // The digit check stands beside parseInt64 so that a sign or blank is refused whatever that
    // function accepts.
    if (!offset || *offset < 0 || offsetText.find_first_not_of("0123456789") != std::string::npos)
      return http::writeErr(w, 400, "invalid offset");
    auto up = sftp_.getUpload(uploadID);
    if (!up) return http::writeErr(w, 400, "上传会话不存在或已过期");
    auto st = sftp_.uploadChunk(ctx, up, *offset, std::move(data));
    if (!st) {
      // The upload may be committed, cancelled or expire between getUpload and this write; the
      // client gets the same answer as for an unknown id.
      if (st.error().is(kKindUploadGone)) return http::writeErr(w, 400, "上传会话不存在或已过期");
      return http::writeErr(w, 502, "写入分片失败: " + st.error().message());
    }
    return http::writeOK(w);
  }

  if (op == "upload/commit" || op == "upload/cancel") {
    if (!http::allowMethods(req, w, {"POST"})) return;
    UploadIdBody b;
    if (!readBody(req, b) || b.upload_id.empty()) return http::writeErr(w, 400, "upload_id is required");
    auto up = sftp_.getUpload(b.upload_id);
    if (op == "upload/cancel") {
      // Cancelling an upload that is already gone also answers ok, so the page may repeat a
      // cancel.
      if (up) sftp_.abortUpload(up);
      return http::writeOK(w);
    }
    if (!up) return http::writeErr(w, 400, "上传会话不存在或已过期");
    auto st = sftp_.commitUpload(ctx, up);
    if (!st) {
      if (st.error().is(kKindUploadGone)) return http::writeErr(w, 400, "上传会话不存在或已过期");
      return http::writeErr(w, 502, "提交上传失败: " + st.error().message());
    }
    return http::writeOK(w);
  }

  http::writeNotFound(w);
}

}  // namespace hostdeck::api
