// SOCKS5 (microsocks) and HTTP CONNECT (tinyproxy) proxies on loopback ports.
#include "peers.h"

#include <sstream>
#include <stdexcept>

namespace hostdeck::test {
namespace {

std::string missing(const char* binary, const char* package) {
  if (!findExecutable(binary).empty()) return {};
  return std::string(binary) + " is not installed (package " + package + ")";
}

// tinyproxy's config grammar accepts only these characters in BasicAuth.
bool tinyproxyWord(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- microsocks

std::string Socks5Proxy::skipReason() {
  return missing("microsocks", "microsocks");
}

Socks5Proxy::Socks5Proxy(std::optional<Credentials> credentials)
    : dir_("hostdeck-socks"), credentials_(std::move(credentials)) {
  if (auto why = skipReason(); !why.empty()) throw std::runtime_error("Socks5Proxy cannot run: " + why);
  auto started = startOnFreePort(dir_.path(), "microsocks", [this](std::uint16_t port) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (credentials_) argv.insert(argv.end(), {"-u", credentials_->user, "-P", credentials_->pass});
    return argv;
  });
  port_ = started.port;
  process_ = std::move(started.process);
}

Socks5Proxy::~Socks5Proxy() = default;

std::string Socks5Proxy::log() const {
  return process_->stdoutText() + process_->stderrText();
}

// ---------------------------------------------------------------- tinyproxy

std::string HttpProxy::skipReason() {
  return missing("tinyproxy", "tinyproxy");
}

HttpProxy::HttpProxy(std::optional<Credentials> credentials)
    : dir_("hostdeck-httpproxy"), credentials_(std::move(credentials)) {
  if (credentials_ && (!tinyproxyWord(credentials_->user) || !tinyproxyWord(credentials_->pass)))
    throw std::invalid_argument("tinyproxy accepts only [-A-Za-z0-9._] in BasicAuth user and password");
  if (auto why = skipReason(); !why.empty()) throw std::runtime_error("HttpProxy cannot run: " + why);
  const auto config = dir_.file("tinyproxy.conf");
  auto started = startOnFreePort(dir_.path(), "tinyproxy", [&](std::uint16_t port) {
    std::ostringstream c;
    c << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 100\n"
      << "PidFile \"" << dir_.file("tinyproxy.pid").string()
      << "\"\n"
      // No LogFile or Syslog: in the foreground (-d) it logs to stdout.
      << "LogLevel Info\n"
      << "Allow 127.0.0.1\n";
    // Without any ConnectPort line tinyproxy allows CONNECT to every port
    // (the packaged config limits it to 443 and 563).
    if (credentials_) c << "BasicAuth " << credentials_->user << " " << credentials_->pass << "\n";
    writeFile(config, c.str(), 0600);
    return std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()};
  });
  port_ = started.port;
  process_ = std::move(started.process);
}

HttpProxy::~HttpProxy() = default;

// tinyproxy -d writes its log to stdout.
std::string HttpProxy::log() const {
  return process_->stdoutText() + process_->stderrText();
}

}  // namespace hostdeck::test
