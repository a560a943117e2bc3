// The process entry: flags, startup order, shutdown.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/selftest.h"
#include "app/serve.h"
#include "base/memory.h"
#include "base/version.h"
#include "desktop/window_session.h"

namespace {

using namespace hostdeck;

struct Flags {
  std::string db;
  bool debug = false;
  bool selftest = false;
  bool serve = false;
};

struct FlagSpec {
  const char* name;
  bool isSwitch;
  const char* help;
};

const FlagSpec kFlags[] = {
    {"db", false, "SQLite 数据库路径（Windows 默认用户数据目录）"},
    {"debug", true, "启用窗口的 WebKit 开发者工具（调试用）"},
    {"selftest", true, "自检模式：验证服务与内嵌前端后退出（不弹出窗口）"},
    {"serve", true,
     "服务模式：只运行本机 API 服务（需要登录，不打开窗口），打印访问地址后运行至收到退出信号"},
};

void usage(const char* prog, const std::string& defaultDB) {
  std::fprintf(stderr, "用法: %s [选项]\n", prog);
  for (const auto& f : kFlags) {
    if (f.isSwitch) {
      std::fprintf(stderr, "  -%s\n    \t%s\n", f.name, f.help);
    } else {
      std::fprintf(stderr, "  -%s string\n    \t%s (默认 \"%s\")\n", f.name, f.help, defaultDB.c_str());
    }
  }
}

// Flags are written -name, --name, -name=value or -name value; switches also take =true or =false.
// Returns the exit status when parsing must end the process.
std::optional<int> parseFlags(int argc, char** argv, Flags& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first non-flag argument ends the flags
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty()) break;  // "--" ends the flags
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (name == "h" || name == "help") {
      usage(argv[0], out.db);
      return 0;
    }
    const FlagSpec* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      std::fprintf(stderr, "未定义的选项: -%s\n", name.c_str());
      usage(argv[0], out.db);
      return 2;
    }
    if (flag->isSwitch) {
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1" || *value == "t" || *value == "TRUE" || *value == "True") {
          on = true;
        } else if (*value == "false" || *value == "0" || *value == "f" || *value == "FALSE" ||
                   *value == "False") {
          on = false;
        } else {
          std::fprintf(stderr, "选项 -%s 的值无效: %s\n", name.c_str(), value->c_str());
          usage(argv[0], out.db);
          return 2;
        }
      }
      if (name == "debug") out.debug = on;
      if (name == "selftest") out.selftest = on;
      if (name == "serve") out.serve = on;
    } else {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "选项 -%s 需要一个参数\n", name.c_str());
          usage(argv[0], out.db);
          return 2;
        }
        value = argv[++i];
      }
      out.db = *value;
    }
  }
  return std::nullopt;
}

[[noreturn]] void fatalBox(const char* caption, const std::string& message) {
  std::fprintf(stderr, "%s\n%s\n", caption, message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Blocks until SIGINT or SIGTERM arrives. The signals are blocked in every thread first (threads inherit the
// mask), so only this wait receives them.
void blockStopSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its socket must not end the process through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  tuneAllocator();
  sigset_t stopSignals;
  blockStopSignals(stopSignals);

  Flags flags;
  flags.db = app::DefaultDBPath();  // creates the data directory, as every start does
  if (auto code = parseFlags(argc, argv, flags)) return *code;

  if (flags.selftest) {
    auto s = app::selfTestRun();
    if (!s) {
      std::fprintf(stderr, "自检失败: %s\n", s.error().message().c_str());
      return 1;
    }
    std::printf("自检通过 v%s\n", kVersion);
    return 0;
  }

  auto boot = app::New(flags.db);
  if (!boot) fatalBox("启动失败", "初始化失败：" + boot.error().message());

  // Desktop mode asks for no password but admits only the window, which alone gets the launch secret; -serve
  // asks for the web password, since any local user can reach the loopback port.
  auto running = app::startServer(*boot, app::dirOf(flags.db), !flags.serve);
  if (!running) {
    boot->Store->Close();
    fatalBox("启动失败", "监听本机端口失败：" + running.error().message());
  }

  if (!flags.serve) {
    desktop::WindowSession session;
    session.options.baseURL = (*running)->baseURL;
    session.options.debug = flags.debug;
    session.options.quitOnStopSignals = true;
    session.options.icon = desktop::embeddedIcon();
    session.options.cookieName = api::App::kLaunchCookie;
    session.options.cookieValue = (*running)->launchSecret;
    // The window's loop takes SIGINT and SIGTERM from here on (a stop signal ends it without asking); the
    // threads started before keep them blocked, so the signals come to this one.
    session.onShown = [&] { pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr); };
    session.beforeDestroy = [&] { (*running)->server->shutdown(std::chrono::seconds(3)); };
    auto shown = desktop::runWindow(session);
    if (!shown) {
      (*running)->stop(std::chrono::milliseconds(0));
      boot->Store->Close();
      fatalBox("启动失败", "无法创建窗口。\n" + shown.error().message() +
                               "；不需要窗口时可用 -serve 启动，再在浏览器中打开它打印的地址。");
    }
    running->reset();  // closes the server, then ends the pooled SSH connections
    boot->Store->Close();
    return 0;
  }

  // The address stays the first line (scripts read it); the one-time setup code, when there is one, follows.
  std::printf("%s\n", (*running)->baseURL.c_str());
  if (!(*running)->setupCode.empty())
    std::printf("首次设置码（设置 Web 密码时填写）: %s\n",
                app::groupedSetupCode((*running)->setupCode).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);

  (*running)->stop(std::chrono::seconds(3));
  running->reset();
  boot->Store->Close();
  return 0;
}
