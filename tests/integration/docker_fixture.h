// Docker tests on the QEMU test machine's real daemon (Debian's docker.io). The guest carries the images its
// start script made (scripts/machine/guest-docker-images); each test removes what it made.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "integration/app_fixture.h"
#include "support/machine.h"

namespace hostdeck::apptest {

using namespace std::chrono_literals;

inline constexpr const char* kLocalImage = "hostdeck/busybox:1";
inline constexpr const char* kRegistryImage = "127.0.0.1:5000/hostdeck/pulled:1";

// A logged-in App with the QEMU machine's root saved as a server; skipped without the machine.
class DockerAPITest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::TestMachine::skipReason(test::TestMachine::kQemuVariable); !why.empty())
      GTEST_SKIP() << why;
    m_ = test::TestMachine::get(test::TestMachine::kQemuVariable);
    reqTimeout_ = 300s;  // Docker under software emulation: a run takes seconds, an install minutes
    start(true);
    root_ = addServer("docker-root", m_->rootCredential());
    tag_ = std::to_string(::getpid());
  }
  // Whatever a failed test left: its containers and networks all end in the process id.
  void TearDown() override {
    if (m_ != nullptr)
      m_->root("docker ps -aq --filter name=-" + tag_ + " | xargs -r docker rm -f >/dev/null; " +
               "docker network ls -q --filter name=-" + tag_ + " | xargs -r docker network rm >/dev/null");
    apptest::AppFixture::TearDown();
  }
  std::string path(const std::string& rest, int64_t id = 0) {
    return "/api/servers/" + std::to_string(id != 0 ? id : root_) + "/docker" + rest;
  }
  // Runs a command in the guest as root; fails the test when it does.
  std::string guest(const std::string& cmd) {
    auto [code, out] = m_->root(cmd);
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
  }
  // The listed container called `name`, or null.
  Json container(const std::string& name) {
    auto list = req("GET", path("/containers"));
    EXPECT_EQ(list.status, 200) << list.body;
    Json listBody = json(list);
    for (const auto& c : listBody["containers"])
      if (c["name"] == name) return c;
    return nullptr;
  }
  Json create(const Json& body) {
    auto made = req("POST", path("/containers"), body.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return json(made);
  }

  const test::TestMachine* m_ = nullptr;
  int64_t root_ = 0;
  std::string tag_;
};

}  // namespace hostdeck::apptest
