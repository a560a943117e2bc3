#pragma once
// Docker on one server through the docker command-line tool: detection and installation, containers, images,
// networks, the daemon and its registry mirrors. Every value chosen by a user passes its validator here and
// reaches a command single-quoted, or is an ID made only of hexadecimal digits. Nothing is prefixed with
// sudo: commands run with the login user's rights.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::admin::docker {

struct Container {
  std::string id, name, image, command, state, status, ports, created_at;
  OrderedJson toJSON() const;
};

struct Image {
  std::string id, repository, tag, size, created_at;
  OrderedJson toJSON() const;
};

struct Network {
  std::string id, name, driver, scope, subnet, gateway;
  int64_t containers = 0;
  OrderedJson toJSON() const;  // "subnet" and "gateway" only when set
};

struct Port {
  int64_t host = 0, container = 0;
  std::string proto, host_ip;
  void readJSON(JsonReader& r);
};

struct Volume {
  std::string host, container;
  bool readonly = false;
  void readJSON(JsonReader& r);
};

struct CreateRequest {
  std::string name, image;
  std::vector<Port> ports;
  std::vector<std::string> envs;
  std::vector<Volume> volumes;
  std::string restart;
  void readJSON(JsonReader& r);
};

// Validators. Each guards text that a command later holds single-quoted or bare.
bool ValidName(std::string_view name);  // container or network name
bool ValidImageRef(std::string_view ref);
bool ValidEnv(std::string_view entry);  // NAME=value, value without CR, LF or single quote
bool ValidVolume(const Volume& v);
bool ValidRestartPolicy(std::string_view policy);
bool ValidSubnet(std::string_view subnet);  // empty, or a.b.c.d/len
bool ValidHostIP(std::string_view ip);      // empty, or a.b.c.d
bool ValidID(std::string_view id);          // 6-64 hex digits, or "sha256:" and 64
bool ValidPort(const Port& p);
bool ValidNetworkDriver(std::string_view driver);
// The refusal for a mirror address, or nullopt.
std::optional<std::string> ValidateMirrorURL(std::string_view url);

// The quoting every user value gets: inside single quotes, which the validators keep out of the value.
std::string singleQuoted(std::string_view s);

// Command builders.
inline constexpr const char* kListContainersCommand = "docker ps -a --format '{{json .}}'";
inline constexpr const char* kListImagesCommand = "docker images --format '{{json .}}'";
inline constexpr const char* kListNetworksCommand = "docker network ls --format '{{json .}}'";
// The run command for a creation request, or the refusal of its first invalid value.
Result<std::string> BuildRunCommand(const CreateRequest& req);
Result<std::string> PullCommand(std::string_view image);
// Refuses an invalid name, driver or subnet with "无效的网络参数".
Result<std::string> CreateNetworkCommand(std::string_view name, std::string_view driver,
                                         std::string_view subnet);

// Parsers of the tools' output. A line that does not decode fails the whole list.
Result<std::vector<Container>> parseContainers(std::string_view output);
Result<std::vector<Image>> parseImages(std::string_view output);
// `docker network ls` rows: id, name, driver and scope only.
Result<std::vector<Network>> parseNetworkList(std::string_view output);
// `docker network inspect` of several networks: the whole records.
Result<std::vector<Network>> parseNetworkInspect(std::string_view output);
// The "registry-mirrors" of daemon.json.
Result<std::vector<std::string>> parseMirrors(std::string_view daemonJSON);
// "running", "stopped" or "unknown" from a `service docker status` text.
std::string parseServiceStatus(std::string_view output);

// Splits streamed output into lines: carriage returns count as line ends (progress bars redraw with them),
// and a line cut across chunks is held until its end arrives. Empty lines are dropped.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view chunk, Emit emit) {
    for (char c : chunk) {
      if (c == '\r' || c == '\n') {
        if (!pending_.empty()) emit(std::string_view(pending_));
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
  }
  template <class Emit>
  void finish(Emit emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Operations. Each takes the caller's context and a runner bound to one server.
struct Detection {
  bool installed = false;
  std::string version;
};
Detection Detect(const Context& ctx, ssh::CommandRunner& r);
Result<std::vector<Container>> ListContainers(const Context& ctx, ssh::CommandRunner& r);
// start, stop or restart; a failure carries the command's detail.
Status ContainerAction(const Context& ctx, ssh::CommandRunner& r, std::string_view id,
                       std::string_view action);
Status RemoveContainer(const Context& ctx, ssh::CommandRunner& r, std::string_view id);
Result<std::string> ContainerLogs(const Context& ctx, ssh::CommandRunner& r, std::string_view id, int tail);
Status CreateContainer(const Context& ctx, ssh::CommandRunner& r, const CreateRequest& req);
Result<std::vector<Image>> ListImages(const Context& ctx, ssh::CommandRunner& r);
Status PullImage(const Context& ctx, ssh::CommandRunner& r, std::string_view image);
Status RemoveImage(const Context& ctx, ssh::CommandRunner& r, std::string_view id);
Result<std::vector<Network>> ListNetworks(const Context& ctx, ssh::CommandRunner& r);
Status CreateNetwork(const Context& ctx, ssh::CommandRunner& r, std::string_view name,
                     std::string_view driver, std::string_view subnet);
Status RemoveNetwork(const Context& ctx, ssh::CommandRunner& r, std::string_view id);
// "running", "stopped" or "unknown"; never fails.
std::string DaemonStatus(const Context& ctx, ssh::CommandRunner& r);
// start, stop or restart through the server's service manager.
Status DaemonAction(const Context& ctx, ssh::CommandRunner& r, std::string_view action);
Result<std::vector<std::string>> ReadMirrors(const Context& ctx, ssh::CommandRunner& r);
// Writes the mirrors into daemon.json, keeping its other members, then restarts the daemon. A file that is
// not a JSON object is never overwritten.
Status WriteMirrors(const Context& ctx, ssh::CommandRunner& r, const std::vector<std::string>& mirrors);

inline constexpr const char* kDaemonConfig = "/etc/docker/daemon.json";
inline constexpr const char* kNoServiceManager = "未检测到可用的服务管理工具（systemctl/service/rc-service）";

// The install command for the first distribution identifier that has one; `repoBase` is the Docker CE package
// repository the CentOS and Fedora families add.
std::optional<std::string> installCommandFor(const std::vector<std::string>& ids, std::string_view repoBase);

}  // namespace hostdeck::admin::docker
