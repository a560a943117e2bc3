// Docker through the API: what is refused before anything is sent, then on the QEMU test machine's real
// daemon containers, networks, the daemon, registry mirrors in daemon.json and installation.
#include "integration/docker_fixture.h"

using namespace hostdeck;
using namespace hostdeck::apptest;
using namespace std::chrono_literals;

namespace {

// The API without a machine: what is refused before anything is sent to a server.
class DockerRequestTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    start(true);
    // Nothing listens there: a request that got as far as running a command would fail with 502.
    ssh::Credential nowhere;
    nowhere.Host = "127.0.0.1";
    nowhere.Port = 9;
    nowhere.Username = "root";
    nowhere.Password = "x";
    id_ = addServer("nowhere", nowhere);
  }
  std::string path(const std::string& rest) {
    return "/api/servers/" + std::to_string(id_) + "/docker" + rest;
  }
  int64_t id_ = 0;
};

}  // namespace

TEST_F(DockerRequestTest, BadInputIsRefusedBeforeAnythingIsSent) {
  // The body is raw text rather than a Json value, so that malformed JSON can be sent too.
  struct Case {
    const char* method;
    std::string rest, body;
    int status;
    std::string message;
  };
  // Twelve hex digits have the shape of a short container id. It passes the id check, so the tail
  // and action cases are refused for their own reason.
  const std::string hex(12, 'a');
  const Case cases[] = {
      {"POST", "/containers", R"({"image":"busybox';touch /tmp/pwned;'"})", 400, "无效的镜像名"},
      {"POST", "/containers", R"J({"image":"busybox","name":"$(touch /tmp/pwned)"})J", 400, "无效的容器名"},
      {"POST", "/containers", R"({"image":"busybox","restart":"always --privileged"})", 400,
       "无效的重启策略"},
      {"POST", "/containers", R"({"image":"busybox","ports":[{"host":80,"container":80,"proto":"tcp;id"}]})",
       400, "无效的端口映射"},
      {"POST", "/containers", R"({"image":"busybox","envs":["A=1' -v /:/host '"]})", 400,
       R"(无效的环境变量: "A=1' -v /:/host '")"},
      {"POST", "/containers", R"({"image":"busybox","volumes":[{"host":"/","container":"/h'ost"}]})", 400,
       "无效的目录挂载"},
      {"POST", "/containers", R"({"image":7})", 400, "invalid JSON"},
      {"POST", "/containers", "not json", 400, "invalid JSON"},
      {"GET", "/containers/nginx/logs", "", 400, "invalid container id"},
      {"GET", "/containers/" + hex + "/logs?tail=0", "", 400, "tail 必须在 1-10000 之间"},
      {"GET", "/containers/" + hex + "/logs?tail=10001", "", 400, "tail 必须在 1-10000 之间"},
      {"GET", "/containers/" + hex + "/logs?tail=5x", "", 400, "tail 必须在 1-10000 之间"},
      {"POST", "/containers/" + hex + "/kill", "", 400, "invalid container id or action"},
      {"POST", "/containers/web;reboot/start", "", 400, "invalid container id or action"},
      {"DELETE", "/containers/" + hex + "%20-f", "", 400, "invalid container id"},
      {"POST", "/images/pull", R"({"image":"a b"})", 400, "无效的镜像名"},
      {"POST", "/images/pull/stream", R"({"image":"--help"})", 400, "无效的镜像名"},
      {"DELETE", "/images/latest", "", 400, "invalid image id"},
      {"POST", "/networks", R"({"name":"n","driver":"ipvlan"})", 400, "无效的网络参数"},
      {"POST", "/networks", R"({"name":"n","subnet":"10.0.0.0/33"})", 400, "无效的网络参数"},
      {"DELETE", "/networks/bridge", "", 400, "invalid network id"},
      {"POST", "/daemon/reload", "", 400, "action 仅支持 start/stop/restart"},
      {"PUT", "/mirrors", R"({"mirrors":["https://ok.example"," ftp://m.example "]})", 400,
       R"(无效的加速地址: "ftp://m.example")"},
      {"PUT", "/mirrors", R"({"mirrors":["https://m.example/';touch /tmp/pwned;'"]})", 400,
       R"(无效的加速地址: "https://m.example/';touch /tmp/pwned;'")"},
      {"PUT", "/mirrors", R"({"mirrors":"https://m.example"})", 400, "invalid JSON"},
      {"GET", "/volumes", "", 404, "not found"},
      {"DELETE", "", "", 405, "method not allowed"},
      {"GET", "/install", "", 405, "method not allowed"},
      {"PUT", "/containers", "", 405, "method not allowed"},
      {"GET", "/images/pull/stream/x", "", 405, "method not allowed"},
  };
  // Status and message are both compared, since many cases share the 400 and the text alone tells
  // which check refused them.
  for (const auto& c : cases) {
    auto res = req(c.method, path(c.rest), c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.rest << ": " << res.body;
    EXPECT_EQ(json(res)["error"], c.message) << c.method << " " << c.rest;
  }
  // The credential is resolved first: an unknown server is refused whatever the path.
  auto unknown = req("GET", "/api/servers/999/docker/whatever");
  // The path names no docker route and would answer 404 on a known server, as /volumes does above.
  EXPECT_EQ(unknown.status, 400) << unknown.body;
}

TEST_F(DockerAPITest, ContainerLifeCycleWithLogsAndRefusedImageRemoval) {
  auto detected = req("GET", path(""));
  // Without a detected Docker the rest cannot work, so the test stops here.
  ASSERT_EQ(detected.status, 200) << detected.body;
  EXPECT_EQ(json(detected)["installed"], true);
  EXPECT_TRUE(json(detected)["version"].get<std::string>().starts_with("Docker version ")) << detected.body;

  const std::string name = "hd-life-" + tag_;
  // Values a shell would act on reach the container literally.
  create({{"name", name},
          {"image", kLocalImage},
          {"ports", {{{"host", 28080}, {"container", 80}, {"proto", ""}, {"host_ip", "127.0.0.1"}}}},
          {"envs", {"GREETING=hello $(id) `uname` \"quoted\"", "EMPTY="}},
          {"volumes", {{{"host", "/tmp"}, {"container", "/mnt/host tmp"}, {"readonly", true}}}},
          {"restart", "on-failure:3"}});
  Json c = container(name);
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["image"], kLocalImage);
  EXPECT_EQ(c["state"], "running");
  // The empty proto in the request has become tcp, and the port is bound to the given loopback
  // address instead of all interfaces.
  EXPECT_EQ(c["ports"], "127.0.0.1:28080->80/tcp");
  const std::string id = c["id"];
  // One variable per line, in the daemon's order; the last line comes back without its newline.
  const std::string env =
      "\n" + guest("docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' " + id) + "\n";
  // The newlines put around the output let a search for a whole line match the first and last
  // variable as well. Had a shell expanded the value, the $(id) and backtick parts would be
  // replaced by command output.
  EXPECT_NE(env.find("\nGREETING=hello $(id) `uname` \"quoted\"\n"), std::string::npos) << env;
  // A variable with an empty value is still set, not dropped.
  EXPECT_NE(env.find("\nEMPTY=\n"), std::string::npos) << env;
  // The space in the destination survives as part of one path, and RW false confirms the readonly
  // flag.
  EXPECT_EQ(guest("docker inspect -f '{{range .Mounts}}{{.Destination}} {{.RW}}{{end}}' " + id),
            "/mnt/host tmp false");
  // The daemon splits on-failure:3 into a policy name and a retry count, joined again here for the
  // comparison.
  EXPECT_EQ(guest("docker inspect -f "
                  "'{{.HostConfig.RestartPolicy.Name}}:{{.HostConfig.RestartPolicy.MaximumRetryCount}}' " +
                  id),
            "on-failure:3");

  auto logs = req("GET", path("/containers/" + id + "/logs?tail=5"));
  ASSERT_EQ(logs.status, 200) << logs.body;
  const std::string text = json(logs)["logs"];
  EXPECT_NE(text.find(" ready"), std::string::npos) << text;  // after its timestamp
  // The line begins with the year of its timestamp, which shows that the log was requested with
  // timestamps.
  EXPECT_TRUE(text.starts_with("20")) << text;

  // The image of a running container cannot be removed: the daemon's refusal is the answer.
  const std::string imageID = guest("docker images -q " + std::string(kLocalImage));
  auto refused = req("DELETE", path("/images/" + imageID));
  // 502 means that the command ran on the server and failed, in contrast to the 400 for input
  // refused beforehand.
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(
      json(refused)["error"].get<std::string>().starts_with("删除镜像失败: Error response from daemon: "))
      << refused.body;

  // The order gives each action a fitting start: stop finds the container running, start finds it
  // exited, and restart leaves it running again.
  for (const char* action : {"stop", "start", "restart"}) {
    auto res = req("POST", path("/containers/" + id + "/" + action));
    ASSERT_EQ(res.status, 200) << action << ": " << res.body;
    EXPECT_EQ(json(res), (Json{{"ok", true}, {"id", id}, {"action", action}}));
    // The state is read from a new listing. The conversion to std::string makes this a comparison
    // of text, where two char pointers would compare addresses.
    EXPECT_EQ(container(name)["state"], std::string(action) == "stop" ? "exited" : "running") << action;
  }
  // The container is running after the restart, so this also shows that it can be removed without
  // a stop first.
  auto removed = req("DELETE", path("/containers/" + id));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(container(name).is_null());
  // Gone, an action on it is the daemon's refusal.
  auto gone = req("POST", path("/containers/" + id + "/start"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(json(gone)["error"].get<std::string>().starts_with("容器操作失败: ")) << gone.body;

  // A port already taken fails the run with the daemon's words.
  create({{"name", name}, {"image", kLocalImage}, {"ports", {{{"host", 28081}, {"container", 80}}}}});
  // The request gives no name, so the taken host port 28081 is the only thing that can clash with
  // the first container.
  auto clash = req("POST", path("/containers"),
                   Json{{"image", kLocalImage}, {"ports", {{{"host", 28081}, {"container", 80}}}}}.dump());
  EXPECT_EQ(clash.status, 502);
  EXPECT_TRUE(json(clash)["error"].get<std::string>().starts_with("创建容器失败: ")) << clash.body;
  // docker run creates the container before it binds the port, so the failed run leaves one behind
  // in the created state under a generated name. It is found by image and status instead, and
  // xargs -r skips the removal when the list is empty.
  guest("docker rm -f " + name + " >/dev/null; docker ps -aq --filter ancestor=" + std::string(kLocalImage) +
        " --filter status=created | xargs -r docker rm >/dev/null");

  // A user without rights on the daemon's socket gets the tool's refusal.
  int64_t user = addServer("docker-user", m_->userCredential("opsuser"));
  auto denied = req("GET", path("/containers", user));
  EXPECT_EQ(denied.status, 502);
  EXPECT_TRUE(json(denied)["error"].get<std::string>().starts_with("容器列表获取失败: ")) << denied.body;
}

TEST_F(DockerAPITest, NetworkCreatedUsedAndRemoved) {
  const std::string name = "hd-net-" + tag_;
  auto made = req("POST", path("/networks"),
                  Json{{"name", name}, {"driver", "bridge"}, {"subnet", "10.78.0.0/24"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // Fetches the list anew on each call, so it shows the current container count, and returns null
  // once the network is gone.
  auto find = [&]() -> Json {
    auto list = req("GET", path("/networks"));
    EXPECT_EQ(list.status, 200) << list.body;
    // The parsed body needs a name of its own: looping over a member of a temporary would leave
    // the loop with a reference to a destroyed value.
    Json listBody = json(list);
    for (const auto& n : listBody["networks"])
      if (n["name"] == name) return n;
    return nullptr;
  };
  Json n = find();
  ASSERT_FALSE(n.is_null());
  EXPECT_EQ(n["driver"], "bridge");
  EXPECT_EQ(n["subnet"], "10.78.0.0/24");
  EXPECT_EQ(n["containers"], 0);
  const std::string id = n["id"];

  // Started directly on the guest, so the count that follows comes from the daemon and not from
  // anything the API created.
  guest("docker run -d --name " + name + "-c --network " + name + " " + kLocalImage + " >/dev/null");
  EXPECT_EQ(find()["containers"], 1);
  auto busy = req("DELETE", path("/networks/" + id));
  EXPECT_EQ(busy.status, 502);
  EXPECT_TRUE(json(busy)["error"].get<std::string>().starts_with("删除网络失败: ")) << busy.body;

  // With its last container gone the network is no longer in use, and the request that was just
  // refused succeeds.
  guest("docker rm -f " + name + "-c >/dev/null");
  auto removed = req("DELETE", path("/networks/" + id));
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(find().is_null());
}

TEST_F(DockerAPITest, MirrorsKeepTheRestOfDaemonJSONAndTheDaemonRestarts) {
  // The guest starts without a daemon.json; whatever a test leaves, the next start of docker must bear.
  guest("rm -f /etc/docker/daemon.json");
  // An absent file reads as an empty list, whereas the empty file further down is an error.
  auto none = req("GET", path("/mirrors"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json(none)["mirrors"], Json::array());

  // The file gets a plain and a nested setting unrelated to mirrors, to show that saving keeps
  // both. They must be valid settings, because the daemon restarts with them.
  guest(
      R"(echo '{"log-level": "warn", "default-ulimits": {"nofile": {"Name": "nofile", "Hard": 4096, "Soft": 4096}}}' > /etc/docker/daemon.json)");
  // A running status alone cannot tell a restarted daemon from one left untouched, but a changed
  // main process id can.
  const std::string pidBefore = guest("systemctl show -p MainPID --value docker");
  // Three entries become two: the first loses its spaces and then equals the second, so one of
  // them is dropped. The order of the rest is kept.
  auto saved =
      req("PUT", path("/mirrors"),
          Json{{"mirrors", {" https://m1.example ", "https://m1.example", "http://10.0.0.9:5000"}}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto file = Json::parse(guest("cat /etc/docker/daemon.json"));
  // Parsed values are compared, so key order and layout in the file do not matter, while the order
  // of the mirrors does.
  EXPECT_EQ(
      file,
      Json::parse(R"({"log-level": "warn", "registry-mirrors": ["https://m1.example", "http://10.0.0.9:5000"],
      "default-ulimits": {"nofile": {"Name": "nofile", "Hard": 4096, "Soft": 4096}}})"));
  EXPECT_NE(guest("systemctl show -p MainPID --value docker"), pidBefore);  // restarted
  EXPECT_EQ(json(req("GET", path("/daemon")))["status"], "running");
  // Asks the running daemon which mirrors it has loaded. It reports them with a trailing slash,
  // which the file does not contain.
  EXPECT_NE(guest("docker info --format '{{json .RegistryConfig.Mirrors}}'").find("https://m1.example/"),
            std::string::npos);
  auto read = req("GET", path("/mirrors"));
  EXPECT_EQ(json(read)["mirrors"], (Json{"https://m1.example", "http://10.0.0.9:5000"}));

  // A file that is not JSON is reported and never overwritten; an empty one can be written.
  guest("printf '{\"log-level\": ' > /etc/docker/daemon.json");
  auto broken = req("PUT", path("/mirrors"), R"({"mirrors":["https://m2.example"]})");
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(json(broken)["error"].get<std::string>().starts_with(
      "保存加速配置失败: daemon.json 解析失败，请先手工修复: "))
      << broken.body;
  // The file was written with a space at the end, which is trimmed from the command's output and
  // not from the file.
  EXPECT_EQ(guest("cat /etc/docker/daemon.json"), "{\"log-level\":");
  guest(": > /etc/docker/daemon.json");
  auto empty = req("GET", path("/mirrors"));
  EXPECT_EQ(empty.status, 502);
  EXPECT_TRUE(json(empty)["error"].get<std::string>().starts_with("读取加速配置失败: daemon.json 解析失败: "))
      << empty.body;
  // An empty list is a valid request. It is stored as an empty array instead of removing the key,
  // and it leaves the file as valid JSON again.
  auto cleared = req("PUT", path("/mirrors"), R"({"mirrors":[]})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Json::parse(guest("cat /etc/docker/daemon.json")), (Json{{"registry-mirrors", Json::array()}}));

  // Stopped and started through the service manager; nothing of the run's own remains.
  auto stopped = req("POST", path("/daemon/stop"));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json(stopped), (Json{{"ok", true}, {"action", "stop"}}));
  EXPECT_EQ(json(req("GET", path("/daemon")))["status"], "stopped");
  // Removed while the daemon is stopped, so the start that follows runs without any of this test's
  // settings.
  guest("rm -f /etc/docker/daemon.json");
  ASSERT_EQ(req("POST", path("/daemon/start")).status, 200);
  EXPECT_EQ(json(req("GET", path("/daemon")))["status"], "running");
}

TEST_F(DockerAPITest, InstallOnAServerWithoutDocker) {
  // Removed with its package manager (images and configuration stay, as an operator's would); the install
  // is the one Debian's identifiers choose, from the repository the guest's apt is pointed at.
  guest("apt-get remove -y -q docker.io >/dev/null 2>&1");
  // The whole body is compared, so no version may be reported when Docker is absent.
  EXPECT_EQ(json(req("GET", path(""))), (Json{{"installed", false}}));

  // A distribution without an install command is refused without trying one.
  guest("printf 'ID=plan9\\n' > /run/os-release-plan9 && mount --bind /run/os-release-plan9 /etc/os-release");
  auto unsupported = req("POST", path("/install"));
  // Undone before the answer is checked, because the installation below has to see Debian's own
  // identifiers again.
  guest("umount /etc/os-release && rm /run/os-release-plan9");
  EXPECT_EQ(unsupported.status, 502);
  EXPECT_EQ(json(unsupported)["error"], "暂不支持该系统自动安装 Docker");

  auto installed = req("POST", path("/install"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(json(installed), (Json{{"installed", true}}));
  EXPECT_EQ(json(req("GET", path("")))["installed"], true);
  // Nothing in this test starts the service, so the installation itself must have left it running.
  EXPECT_EQ(json(req("GET", path("/daemon")))["status"], "running");
  // A short image id has 12 characters. An empty result would mean that the image was lost when
  // the package was removed and installed again, and the other tests rely on it.
  EXPECT_EQ(guest("docker images -q " + std::string(kLocalImage)).size(), 12u);
}
