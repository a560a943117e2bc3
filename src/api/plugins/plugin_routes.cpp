// Plugins on the local API: the list and each plugin with its files, the entry page and the other files a
// plugin page loads in its frame, archive export and import, and the bridge script plugin pages load. Every
// request here runs under the plugin lock (see the routing table), so repository operations never overlap.
#include "api/app.h"
#include "base/strings.h"
#include "http/multipart.h"
#include "http/respond.h"
#include "http/sniff.h"
#include "plugins/repo.h"

namespace hostdeck::api {

// A namespace-scope const has internal linkage by default, so without extern this line would
// define a separate, empty view here instead of naming the script that handlePluginBridge sends.
extern const std::string_view kPluginBridgeScript;

namespace {

// 32 << 20 is 33,554,432 bytes (32 MiB). It is the limit given to the multipart reader for an
// import request.
constexpr size_t kMaxImportBody = 32 << 20;

// Body of both create and update. The optionals keep "omitted" apart from "empty": create turns a
// missing code into "", while update hands the optional on as it is.
struct pluginPayload {
  std::string name, description;
  std::optional<int64_t> sortOrder;
  std::optional<std::string> code;
  void readJSON(JsonReader& r) {
    r.field("name", name)
        .field("description", description)
        .field("sort_order", sortOrder)
        .field("code", code);
  }
};

struct exportPayload {
  std::vector<std::string> ids;
  void readJSON(JsonReader& r) { r.field("ids", ids); }
};

// Lets the handlers answer 404 for a missing plugin or file and keep other failures under a
// different status.
bool isNotFound(const Error& e) {
  return e.is(plugins::kNotFound);
}

void writePluginWithCode(http::ResponseWriter& w, const plugins::Plugin& p, const std::string& code) {
  OrderedJson j = p.toAPIJSON();
  j["code"] = code;
  http::writeJSON(w, 200, j);
}

// What a plugin page may do: run scripts, forms, pop-ups and dialogs, always in an opaque origin (never
// allow-same-origin), so that it reaches neither the API nor the workspace page, also when opened on its own.
constexpr const char* kPluginSandbox = "sandbox allow-scripts allow-forms allow-popups allow-modals";

// A plugin's bytes as its frame loads them: same-origin framing only, sandboxed.
void writeFrameFile(http::ResponseWriter& w, const std::string& contentType, const std::string& data) {
  // Headers have to be set before writeHeader, which starts the response with whatever is set by
  // then.
  w.header().set("Content-Type", contentType);
  w.header().set("X-Frame-Options", "SAMEORIGIN");
  w.header().set("Content-Security-Policy", kPluginSandbox);
  w.writeHeader(200);
  w.write(data);
}

}  // namespace

void App::handlePlugins(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    auto list = plugins_.List();
    if (!list) return http::writeErr(w, 500, "读取插件列表失败");
    OrderedJson items = OrderedJson::array();
    for (const auto& p : *list) items.push_back(p.toAPIJSON());
    return http::writeJSON(w, 200, OrderedJson{{"plugins", items}});
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  pluginPayload p;
  if (!http::decodeBody(req, w, p)) return;
  auto created = plugins_.Create(p.name, p.description, p.code.value_or(""));
  if (!created) return http::writeErr(w, 400, created.error().message());
  writePluginWithCode(w, created->first, created->second);
}

void App::handlePluginItem(http::Request& req, http::ResponseWriter& w) {
  // pieces[0] is the plugin id and the rest selects the operation or a file.
  auto pieces = http::pathPieces(req.path(), "/api/plugins/");
  if (pieces.empty()) return http::writeErr(w, 400, "invalid id");
  const std::string& id = pieces[0];
  // These fixed names count only with exactly two pieces and win over the file branch below:
  // /api/plugins/abc/files lists the files, whereas /api/plugins/abc/files/a.js serves the
  // plugin's file files/a.js. A new name added here hides a root file of that name.
  if (pieces.size() == 2 && pieces[1] == "render") return handlePluginRender(req, w, id);
  if (pieces.size() == 2 && pieces[1] == "files") {
    if (!http::allowMethods(req, w, {"GET"})) return;
    auto files = plugins_.ListFiles(id);
    if (!files) return http::writeErr(w, 404, "插件不存在");
    return http::writeJSON(w, 200, Json{{"files", *files}});
  }
  if (pieces.size() == 2 && pieces[1] == "file") return handlePluginFileOp(req, w, id);
  // Only POST is taken here; a GET of the same path falls through and is served as a plugin file
  // named "frame".
  if (pieces.size() == 2 && pieces[1] == "frame" && req.method() == "POST")
    return handlePluginFrame(req, w, id);
  if (pieces.size() >= 2) {
    std::string path;
    // Joins the pieces after the id again, so {"abc", "js", "app.js"} gives "js/app.js".
    for (size_t i = 1; i < pieces.size(); ++i) path += (i > 1 ? "/" : "") + pieces[i];
    return handlePluginRuntimeFile(req, w, id, path);
  }

  if (req.method() == "GET") {
    auto got = plugins_.Get(id);
    if (!got)
      return http::writeErr(w, isNotFound(got.error()) ? 404 : 500,
                            isNotFound(got.error()) ? "插件不存在" : "读取插件失败");
    return writePluginWithCode(w, got->first, got->second);
  }
  if (req.method() == "PUT") {
    pluginPayload p;
    if (!http::decodeBody(req, w, p)) return;
    // An omitted sort_order reaches Update as 0, so a client that wants to keep its position has
    // to send it.
    auto updated = plugins_.Update(id, {p.name, p.description, p.sortOrder.value_or(0), p.code});
    if (!updated) {
      if (isNotFound(updated.error())) return http::writeErr(w, 404, "插件不存在");
      return http::writeErr(w, 400, updated.error().message());
    }
    return writePluginWithCode(w, updated->first, updated->second);
  }
  // GET and PUT have returned by now, so DELETE is the only method left to accept. On refusal
  // allowMethods has already answered, which is why nothing is written here.
  if (!http::allowMethods(req, w, {"DELETE"})) return;
  if (auto st = plugins_.Delete(id); !st) {
    if (isNotFound(st.error())) return http::writeErr(w, 404, "插件不存在");
    return http::writeErr(w, 500, "删除插件失败");
  }
  http::writeOK(w);
}

void App::handlePluginRender(http::Request& req, http::ResponseWriter& w, const std::string& id) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto page = plugins_.Render(id);
  if (!page)
    return http::writeErr(w, isNotFound(page.error()) ? 404 : 500,
                          isNotFound(page.error()) ? "插件不存在" : "读取插件失败");
  writeFrameFile(w, "text/html; charset=utf-8", *page);
}

void App::handlePluginRuntimeFile(http::Request& req, http::ResponseWriter& w, const std::string& id,
                                  const std::string& path) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto data = plugins_.ReadFile(id, path);
  if (!data) {
    // A missing plugin and a missing file share this 404; other read errors become a 400 with the
    // repository's message.
    if (isNotFound(data.error())) return http::writeErr(w, 404, "文件不存在");
    return http::writeErr(w, 400, data.error().message());
  }
  auto slash = path.rfind('/');
  // Only the last component decides the type, so a dot in a directory name is not taken for an
  // extension: "v1.2/readme" is looked up as "readme". The view points into path, which outlives
  // it.
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  writeFrameFile(w, http::typeByExtension(last).value_or("application/octet-stream"), *data);
}

void App::handlePluginFrame(http::Request& req, http::ResponseWriter& w, const std::string& id) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  // The listing itself is not used; it only proves that the plugin exists before a token is issued
  // for it.
  if (auto files = plugins_.ListFiles(id); !files) return http::writeErr(w, 404, "插件不存在");
  auto token = pluginFrames_.Issue(id);
  if (!token) return http::writeErr(w, 500, "无法生成插件地址");
  // The token is part of the path rather than a query, so relative links in the page keep it:
  // "js/app.js" resolves to /api/plugins/frame/<token>/js/app.js and comes back through
  // handlePluginFrameFile.
  http::writeJSON(w, 200, OrderedJson{{"url", "/api/plugins/frame/" + *token + "/index.html"}});
}

void App::handlePluginFrameFile(http::Request& req, http::ResponseWriter& w) {
  auto pieces = http::pathPieces(req.path(), "/api/plugins/frame/");
  // An unknown token and a missing file answer alike, so the answer says nothing about which tokens live.
  auto id = pieces.size() >= 2 ? pluginFrames_.Resolve(pieces[0]) : std::nullopt;
  // A token with no file after it ends here too. The method is checked later, in
  // handlePluginRuntimeFile, so an unknown token gets 404 whatever the method.
  if (!id) return http::writeErr(w, 404, "文件不存在");
  std::string path;
  for (size_t i = 1; i < pieces.size(); ++i) path += (i > 1 ? "/" : "") + pieces[i];
  handlePluginRuntimeFile(req, w, *id, path);
}

void App::handlePluginFileOp(http::Request& req, http::ResponseWriter& w, const std::string& id) {
  std::string path = req.query("path").value_or("");
  // Trimming serves only this emptiness test; the repository receives the path exactly as sent.
  if (trimSpace(path).empty()) return http::writeErr(w, 400, "缺少文件路径");
  auto fail = [&](const Error& e) {
    if (isNotFound(e)) return http::writeErr(w, 404, "文件不存在");
    http::writeErr(w, 400, e.message());
  };
  if (req.method() == "GET") {
    auto data = plugins_.ReadFile(id, path);
    if (!data) return fail(data.error());
    OrderedJson j{{"path", path}, {"binary", plugins::isBinaryFile(*data)}};
    // Content is sent only for text, since JSON strings cannot carry arbitrary bytes. For binary
    // data the client sees "binary": true and no "content" field.
    if (!j["binary"].get<bool>()) j["content"] = *data;
    return http::writeJSON(w, 200, j);
  }
  if (req.method() == "PUT") {
    // The raw request body is the new file content, not JSON, and is read with the repository's
    // own file size limit.
    auto body = req.readBody(plugins::kMaxFileBytes);
    if (!body) return http::writeErr(w, 400, "读取文件内容失败");
    if (auto st = plugins_.WriteFile(id, path, *body); !st) return fail(st.error());
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"DELETE"})) return;
  if (auto st = plugins_.DeleteFile(id, path); !st) return fail(st.error());
  http::writeOK(w);
}

void App::handlePluginExport(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  exportPayload p;
  if (!http::decodeBody(req, w, p)) return;
  // The whole archive is built before any header goes out, so a failure can still be answered with
  // a 500.
  auto zip = plugins_.ExportZip(p.ids);
  if (!zip) return http::writeErr(w, 500, "导出插件失败");
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=plugins.zip");
  w.writeHeader(200);
  w.write(*zip);
}

void App::handlePluginImport(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto form = http::MultipartReader::create(req, kMaxImportBody);
  if (!form) return http::writeErr(w, 400, "请选择 zip 文件");
  // Skips form parts until the one named "file". The outer result reports a read error; an empty
  // optional inside it means the form ended without such a part.
  for (;;) {
    auto part = form->next();
    if (!part) return http::writeErr(w, 400, "读取 zip 文件失败");
    if (!part->has_value()) return http::writeErr(w, 400, "请选择 zip 文件");
    if ((*part)->name == "file") break;
  }
  std::string archive;
  char buf[64 << 10];
  // Collects the part in pieces of at most 65,536 bytes; a read of 0 bytes marks its end.
  // ImportZip needs the complete archive in memory.
  for (;;) {
    auto n = form->read(buf, sizeof buf);
    if (!n) return http::writeErr(w, 400, "读取 zip 文件失败");
    if (*n == 0) break;
    archive.append(buf, *n);
  }
  auto imported = plugins_.ImportZip(archive);
  if (!imported) return http::writeErr(w, 400, imported.error().message());
  http::writeJSON(w, 200, OrderedJson{{"ok", true}, {"imported", *imported}});
}

void App::handlePluginBridge(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  w.header().set("Content-Type", "application/javascript; charset=utf-8");
  // no-cache lets a browser store the script but makes it revalidate before reuse, so a changed
  // bridge is not masked by an old copy.
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  w.write(kPluginBridgeScript);
}

}  // namespace hostdeck::api
