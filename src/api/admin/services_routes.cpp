// systemd units and the login user's crontab of one server.
#include "admin/command.h"
#include "admin/crontab.h"
#include "admin/services.h"
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

using namespace std::chrono_literals;

namespace {

struct ActionBody {
  std::string action;
  void readJSON(JsonReader& r) { r.field("action", action); }
};

struct LineBody {
  std::string line;
  void readJSON(JsonReader& r) { r.field("line", line); }
};

// The crontab as stored, read untrimmed so that blank lines keep their numbers.
admin::CrontabRead readCrontab(const Context& ctx, ssh::CommandRunner& r) {
  std::string out;
  Status st = r.RunStream(ctx, admin::kReadCrontabCommand, 10s, [&](std::string_view chunk) {
    // The size is tested before the append, so the text can pass 4 MiB by at most the last piece
    // taken. Later pieces are dropped while the command runs on to its end.
    if (out.size() < (4 << 20)) out.append(chunk);
  });
  // The output and the status go to the parser together, since it decides between lines, no lines
  // and an error.
  return admin::parseCrontabRead(out, st);
}

}  // namespace

// Builds the listing from two remote queries: the first gives the units, the second adds to those
// entries whether they are enabled. The 45 s limit covers both, each of which is given 15 s.
void App::handleServices(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), 45s);
  ssh::runner r(*ssh_, *cred);
  auto res = r.RunCommand(ctx, admin::kListUnitsCommand, 15s);
  if (!res.status) return http::writeErr(w, 502, "服务列表获取失败: " + admin::commandDetail(res));
  auto entries = admin::parseSystemctlListUnits(res.output);
  // Cutting the list before the second query bounds that query as well as the answer.
  if (entries.size() > admin::kMaxServices) entries.resize(admin::kMaxServices);
  // No result is checked here, so trouble with the enabled states does not by itself fail the
  // listing.
  admin::enabledStates(ctx, r, entries, 15s);
  // No units at all is answered as null instead of an empty list.
  http::writeJSON(w, 200,
                  OrderedJson{{"services", entries.empty() ? OrderedJson(nullptr) : toJSONList(entries)}});
}

// The name from the path and the action from the body both become part of a systemctl command, so
// they are checked before the credential is resolved or the server contacted.
void App::handleServiceAction(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                              const std::string& name) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  if (!admin::validServiceName(name)) return http::writeErr(w, 400, "invalid service name");
  ActionBody body;
  if (!http::decodeBody(req, w, body)) return;
  if (!admin::validServiceAction(body.action))
    return http::writeErr(w, 400, "action 仅支持 start/stop/restart/reload/enable/disable");
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), 30s);
  // The command's 25 s lies inside the 30 s context, so the command's own limit is normally
  // reached first.
  auto res = ssh_->Run(ctx, *cred, admin::serviceActionCommand(body.action, name), 25s);
  if (!res.status) return http::writeErr(w, 502, "服务操作失败: " + admin::commandDetail(res));
  http::writeJSON(w, 200, OrderedJson{{"ok", true}, {"name", name}, {"action", body.action}});
}

void App::handleServiceStatus(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                              const std::string& name) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  if (!admin::validServiceName(name)) return http::writeErr(w, 400, "invalid service name");
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), 30s);
  // A stopped unit makes systemctl exit non-zero while printing its status: any output is an answer.
  auto res = ssh_->Run(ctx, *cred, admin::serviceStatusCommand(name), 20s);
  // Only blank output is a failure: the message is "no output" when the command succeeded and its
  // error text when it did not. A unit that prints its status with a non-zero exit is answered
  // with 200.
  if (trimSpace(res.output).empty())
    return http::writeErr(w, 502,
                          "状态获取失败: " + (res.status ? "no output" : res.status.error().message()));
  http::writeJSON(w, 200, OrderedJson{{"name", name}, {"status", res.output}});
}

// Returns the last lines of a unit's log, 200 unless tail asks for another number.
void App::handleServiceLogs(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                            const std::string& name) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  if (!admin::validServiceName(name)) return http::writeErr(w, 400, "invalid service name");
  int tail = 200;
  // A missing tail and an empty one both keep the default. Given text must be a number from 1 to
  // 1000, so 1000 passes while 0, 1001 and "abc" give 400.
  if (auto t = req.query("tail").value_or(""); !t.empty()) {
    auto n = parseInt64(t);
    if (!n || *n < 1 || *n > 1000) return http::writeErr(w, 400, "tail 必须在 1-1000 之间");
    tail = static_cast<int>(*n);
  }
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), 30s);
  auto res = ssh_->Run(ctx, *cred, admin::serviceLogsCommand(name, tail), 30s);
  if (!res.status) return http::writeErr(w, 502, "日志获取失败: " + admin::commandDetail(res));
  http::writeJSON(w, 200, OrderedJson{{"name", name}, {"logs", res.output}});
}

// GET reads the crontab and POST appends one line. The credential and the SSH service come before
// the method check, so a wrong method without a credential gets 400, not 405.
void App::handleCrontab(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  if (!http::allowMethods(req, w, {"GET", "POST"})) return;
  auto ctx = Context::withTimeout(req.context(), 30s);
  ssh::runner r(*ssh_, *cred);
  if (req.method() == "GET") {
    auto read = readCrontab(ctx, r);
    if (read.error) return http::writeErr(w, 502, "读取定时任务失败: " + *read.error);
    // A crontab without a value for lines is answered as null, which differs from an empty list.
    http::writeJSON(w, 200,
                    OrderedJson{{"lines", read.lines ? OrderedJson(*read.lines) : OrderedJson(nullptr)}});
    return;
  }
  // From here on the method can only be POST, since the check above lets through nothing else and
  // GET has returned.
  LineBody body;
  if (!http::decodeBody(req, w, body)) return;
  // The line is checked before it is built into the command that runs on the server.
  if (auto bad = admin::validateCronLine(body.line)) return http::writeErr(w, 400, *bad);
  auto res = r.RunCommand(ctx, admin::addCronLineCommand(body.line), 20s);
  if (!res.status) return http::writeErr(w, 502, "添加定时任务失败: " + admin::commandDetail(res));
  http::writeOK(w);
}

// Changes or deletes the line at position n, counted from 1 in the whole crontab with blank lines
// included. The crontab is read first so that a number out of range is refused before an edit
// command is built.
void App::handleCrontabLine(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t n) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  if (!http::allowMethods(req, w, {"PUT", "DELETE"})) return;
  const bool edit = req.method() == "PUT";
  LineBody body;
  // A DELETE needs no body, so body.line stays empty and is not looked at on that path.
  if (edit) {
    if (!http::decodeBody(req, w, body)) return;
    if (auto bad = admin::validateCronLine(body.line)) return http::writeErr(w, 400, *bad);
    // This extra rule holds for edits only; handleCrontab does not apply it when adding a line.
    if (body.line.find('\'') != std::string::npos)
      return http::writeErr(w, 400, "修改的任务内容不能包含单引号");
  }
  auto ctx = Context::withTimeout(req.context(), 30s);
  ssh::runner r(*ssh_, *cred);
  auto read = readCrontab(ctx, r);
  if (read.error) return http::writeErr(w, 400, "读取定时任务失败: " + *read.error);
  // No crontab counts as 0 lines, so every n is refused below.
  size_t count = read.lines ? read.lines->size() : 0;
  // The test for n < 1 has to come first: 0 would pass the unsigned comparison. With 5 lines, 1 to
  // 5 are accepted and 0 and 6 are refused.
  if (n < 1 || static_cast<uint64_t>(n) > count)
    return http::writeErr(w, 400, "行号超出范围（1-" + std::to_string(count) + "）");
  // Both commands address the line by the same number that was just checked against the count.
  std::string cmd = edit ? admin::editCronLineCommand(n, body.line) : admin::deleteCronLineCommand(n);
  auto res = r.RunCommand(ctx, cmd, 20s);
  if (!res.status)
    return http::writeErr(
        w, 502, std::string(edit ? "修改定时任务失败: " : "删除定时任务失败: ") + admin::commandDetail(res));
  http::writeOK(w);
}

}  // namespace hostdeck::api
