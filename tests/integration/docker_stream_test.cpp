// The streaming parts of Docker on the QEMU test machine, also run under ThreadSanitizer: a pull from the
// guest's own registry streamed as events while the command's output arrives on the connection's loop, and
// the container shell, whose output is carried by the handler's thread while input arrives on the socket's.
#include <thread>

#include "integration/docker_fixture.h"
#include "integration/ws_client.h"

using namespace hostdeck;
using namespace hostdeck::apptest;
using namespace std::chrono_literals;

TEST_F(DockerAPITest, PullStreamsLinesToTheEndAndReportsAFailedPull) {
  guest("docker rmi " + std::string(kRegistryImage) + " >/dev/null 2>&1 || true");
  auto res = req("POST", path("/images/pull/stream"), Json{{"image", kRegistryImage}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  auto events = apptest::parseEvents(res.body);
  ASSERT_GE(events.size(), 3u) << res.body;
  EXPECT_EQ(events.front(), (std::pair<std::string, Json>{"start", kRegistryImage}));
  EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"done", "ok"}));
  bool complete = false;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "line");
    const std::string line = events[i].second;
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    complete = complete || line.ends_with(": Pull complete");
  }
  EXPECT_TRUE(complete) << res.body;

  auto images = req("GET", path("/images"));
  ASSERT_EQ(images.status, 200);
  std::string pulledID;
  Json imagesBody = json(images);
  for (const auto& i : imagesBody["images"])
    if (i["repository"] == "127.0.0.1:5000/hostdeck/pulled") pulledID = i["id"];
  ASSERT_FALSE(pulledID.empty()) << images.body;
  auto removed = req("DELETE", path("/images/" + pulledID));
  EXPECT_EQ(removed.status, 200) << removed.body;

  // Unknown to the registry: the stream ends with the error, the plain pull with 502.
  auto missing =
      req("POST", path("/images/pull/stream"), Json{{"image", "127.0.0.1:5000/hostdeck/none:1"}}.dump());
  ASSERT_EQ(missing.status, 200);
  auto failed = apptest::parseEvents(missing.body);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().first, "error") << missing.body;
  EXPECT_NE(failed.back().second.get<std::string>().find("status"), std::string::npos) << missing.body;
  auto plain = req("POST", path("/images/pull"), Json{{"image", "127.0.0.1:5000/hostdeck/none:1"}}.dump());
  EXPECT_EQ(plain.status, 502);
  EXPECT_NE(json(plain)["error"].get<std::string>().find("manifest unknown"), std::string::npos)
      << plain.body;
}

TEST_F(DockerAPITest, ContainerShellRunsResizesAndEndsWithTheContainer) {
  const std::string name = "hd-shell-" + tag_;
  create({{"name", name}, {"image", kLocalImage}});
  const std::string id = container(name)["id"];
  auto target = [&](const std::string& query) {
    return "/ws/docker/terminal/" + std::to_string(root_) + "/?" + query;
  };
  // Refusals come before the upgrade, as plain HTTP answers.
  EXPECT_EQ(req("GET", target("cid=" + id + "&shell=zsh")).status, 400);
  EXPECT_EQ(json(req("GET", target("cid=" + id + "&shell=zsh")))["error"], "shell 仅支持 sh 或 bash");
  EXPECT_EQ(json(req("GET", target("cid=" + name)))["error"], "invalid container id");

  {
    apptest::WsClient ws;
    ASSERT_FALSE(ws.connect(port_, target("cid=" + id), cookie_));
    ws.type("echo hi-$((6*7))\r");
    ASSERT_EQ(ws.readUntil("hi-42\r\n", 60s), std::nullopt) << ws.screen;
    // The terminal the shell runs in on the server takes the new size.
    ws.text(R"({"type":"resize","cols":100,"rows":30})");
    const std::string tty = "$(ps -o tty= -p $(pgrep -f 'docker exec -it " + id + "' | head -n 1))";
    std::string size;
    for (int i = 0; i < 50 && size != "30 100"; ++i, std::this_thread::sleep_for(200ms))
      size = guest("stty -F /dev/" + tty + " size");
    EXPECT_EQ(size, "30 100");
    // A resize without a size is not one: it reaches the shell as typed.
    ws.text(R"({"type":"resize","cols":0,"rows":30})");
    ASSERT_EQ(ws.readUntil(R"("cols":0)", 20s), std::nullopt) << ws.screen;
    ws.type("\r");
    ASSERT_EQ(ws.readUntil("not found", 20s), std::nullopt) << ws.screen;
    ws.type("exit\r");
    auto end = ws.readUntil("never printed", 30s);
    ASSERT_TRUE(end && end->starts_with("closed:")) << (end ? *end : "") << ws.screen;
  }
  {
    apptest::WsClient ws;
    ASSERT_FALSE(ws.connect(port_, target("cid=" + id + "&shell=sh"), cookie_));
    ws.type("echo up\r");
    ASSERT_EQ(ws.readUntil("up\r\n", 60s), std::nullopt) << ws.screen;
    guest("docker stop -t 1 " + id + " >/dev/null");
    auto end = ws.readUntil("never printed", 30s);
    ASSERT_TRUE(end && end->starts_with("closed:")) << (end ? *end : "") << ws.screen;
  }
  // A container that is not running: docker's own words, then the end.
  {
    apptest::WsClient ws;
    ASSERT_FALSE(ws.connect(port_, target("cid=" + id), cookie_));
    auto end = ws.readUntil("never printed", 30s);
    EXPECT_NE(ws.screen.find("is not running"), std::string::npos) << ws.screen;
    ASSERT_TRUE(end && end->starts_with("closed:")) << (end ? *end : "");
  }
  guest("docker rm -f " + id + " >/dev/null");
  // No shell session is left behind on the guest.
  EXPECT_EQ(guest("pgrep -fc 'docker exec -it [" + id.substr(0, 1) + "]" + id.substr(1) + "' || true"), "0");
}
