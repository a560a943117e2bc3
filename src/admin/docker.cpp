/*
 * Manages Docker on a server by running shell commands through the CommandRunner and turning their
 * output into records. A request is checked by the Valid functions first, then built into one
 * command line, then sent; a failed check returns an error before anything runs. Those checks also
 * carry the quoting: singleQuoted escapes nothing, and ids and actions go in bare. Listings are
 * decoded from docker's JSON, and one bad record fails the whole listing. The registry mirrors
 * live in daemon.json, which is read, changed in one member, written back and followed by a daemon
 * restart.
 */
#include "admin/docker.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "admin/command.h"
#include "base/base64.h"
#include "base/strings.h"

namespace hostdeck::admin::docker {

using namespace std::chrono_literals;

namespace {

constexpr auto kDetectTimeout = 10s;
constexpr auto kListTimeout = 30s;
// A pull downloads image layers, so it gets ten times the limit of a listing.
constexpr auto kPullTimeout = 300s;
// Applies to each probe of detectInit separately, so three probes that all time out take 30 s.
constexpr auto kProbeTimeout = 10s;
constexpr auto kStatusTimeout = 15s;
constexpr auto kActionTimeout = 60s;
constexpr auto kMirrorTimeout = 15s;

// The whole string must match, so the patterns below carry no anchors.
bool fullMatch(std::string_view s, const RE2& re) {
  return RE2::FullMatch(s, re);
}

// Each of the dot-separated decimal numbers of `s` at most 255.
bool octetsInRange(std::string_view s) {
  for (const auto& part : split(s, '.')) {
    auto n = parseInt64(part);
    if (!n || *n < 0 || *n > 255) return false;
  }
  return true;
}

// Joins with single spaces and adds no quotes, so the ids must have passed ValidID.
std::string idList(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

// Decodes one JSON line into a record read by `read`; the decoder's message on failure.
template <class T, class Read>
Result<std::vector<T>> parseLines(std::string_view output, std::string_view what, Read read) {
  std::vector<T> out;
  for (auto line : lineViews(output)) {
    // Blank lines are skipped, so empty output gives an empty list and not an error.
    if (line.empty()) continue;
    std::string why;
    try {
      auto j = Json::parse(line);
      if (!j.is_object()) {
        why = "not a JSON object";
      } else {
        JsonReader r(j);
        T item = read(r);
        if (r.ok()) {
          out.push_back(std::move(item));
          // The only way past the error return at the end of the loop body: a line that sets `why`
          // drops the records read so far and ends the parse.
          continue;
        }
        why = "a member has the wrong type";
      }
    } catch (const Json::exception& e) {
      why = e.what();
    }
    return Error(std::string(what) + why);
  }
  return out;
}

// "command -v" of each service manager in turn; the first found.
Result<std::string> detectInit(const Context& ctx, ssh::CommandRunner& r) {
  // The order decides which tool wins where several exist. Callers compare the result with
  // "systemctl", whose argument order differs from that of the other two.
  for (const char* tool : {"systemctl", "service", "rc-service"}) {
    auto res = r.RunCommand(ctx, std::string("command -v ") + tool, kProbeTimeout);
    if (res.status && !trimSpace(res.output).empty()) return std::string(tool);
  }
  return Error(kNoServiceManager);
}

// The action is put into command lines unquoted, so it has to be one of these three words.
bool validAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart";
}

// The text of daemon.json; nullopt when the file does not exist.
Result<std::optional<std::string>> readDaemonConfig(const Context& ctx, ssh::CommandRunner& r) {
  auto res = r.RunCommand(ctx, std::string("cat ") + kDaemonConfig, kMirrorTimeout);
  if (res.status) return std::optional<std::string>(std::move(res.output));
  // A failed cat may mean an absent file or one that cannot be read, and only the message tells
  // them apart. Any other failure stays an error; taken as "absent", it would let WriteMirrors
  // replace an existing configuration with a nearly empty one.
  std::string said = toLower(res.output) + " " + res.status.error().message();
  if (said.find("no such file") != std::string::npos) return std::optional<std::string>();
  return res.status.error();
}

}  // namespace

OrderedJson Container::toJSON() const {
  return {{"id", id},       {"name", name},     {"image", image}, {"command", command},
          {"state", state}, {"status", status}, {"ports", ports}, {"created_at", created_at}};
}

OrderedJson Image::toJSON() const {
  return {{"id", id}, {"repository", repository}, {"tag", tag}, {"size", size}, {"created_at", created_at}};
}

OrderedJson Network::toJSON() const {
  OrderedJson j{{"id", id}, {"name", name}, {"driver", driver}, {"scope", scope}};
  // Subnet and gateway are left out when empty, as for a network without IPAM configuration; the
  // container count is written even when it is zero.
  if (!subnet.empty()) j["subnet"] = subnet;
  if (!gateway.empty()) j["gateway"] = gateway;
  j["containers"] = containers;
  return j;
}

void Port::readJSON(JsonReader& r) {
  r.field("host", host).field("container", container).field("proto", proto).field("host_ip", host_ip);
}

void Volume::readJSON(JsonReader& r) {
  r.field("host", host).field("container", container).field("readonly", readonly);
}

void CreateRequest::readJSON(JsonReader& r) {
  r.field("name", name)
      .field("image", image)
      .field("ports", ports)
      .field("envs", envs)
      .field("volumes", volumes)
      .field("restart", restart);
}

// The first character must be a letter or digit, so a name cannot start with a dash and be read as
// an option. Serves both container and network names.
bool ValidName(std::string_view name) {
  static const RE2 re("[a-zA-Z0-9][a-zA-Z0-9_.-]*");
  return !name.empty() && name.size() <= 128 && fullMatch(name, re);
}

// Checks characters and length, not structure: slash, colon and @ let through a registry with a
// port, a tag and a digest, as in registry:5000/app:1.2.
bool ValidImageRef(std::string_view ref) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._/:@-]*");
  return !ref.empty() && ref.size() <= 256 && fullMatch(ref, re);
}

// The value may be empty, so "A=" passes, and it may hold spaces or $, which single quotes keep
// literal. A quote would end the shell word, so it is refused along with line breaks. The size
// limit covers name, equals sign and value together.
bool ValidEnv(std::string_view entry) {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]*=[^\r\n']*");
  return entry.size() <= 4097 && fullMatch(entry, re);
}

bool ValidVolume(const Volume& v) {
  // Spaces pass, because the quoted -v argument stays one word; a single quote would end that word
  // early.
  auto clean = [](std::string_view s) { return !s.empty() && s.find_first_of("'\r\n\t") == s.npos; };
  return clean(v.host) && clean(v.container);
}

bool ValidRestartPolicy(std::string_view policy) {
  static const RE2 re(R"(no|always|unless-stopped|on-failure(:\d{1,5})?)");
  // Empty means no --restart option. A retry count belongs to on-failure alone: "on-failure:5"
  // passes, "always:5" does not.
  return policy.empty() || fullMatch(policy, re);
}

bool ValidSubnet(std::string_view subnet) {
  if (subnet.empty()) return true;
  static const RE2 re(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})/(\d{1,2}))");
  std::string addr;
  int prefix = 0;
  return RE2::FullMatch(subnet, re, &addr, &prefix) && octetsInRange(addr) && prefix <= 32;
}

// IPv4 only. Empty is valid and leaves the address out of the -p argument.
bool ValidHostIP(std::string_view ip) {
  if (ip.empty()) return true;
  static const RE2 re(R"(\d+\.\d+\.\d+\.\d+)");
  return fullMatch(ip, re) && octetsInRange(ip);
}

// Accepts a short or full hex id, or a complete sha256 digest. Callers append the id to commands
// without quotes, which holds only because nothing but hex digits and the "sha256:" prefix gets
// through.
bool ValidID(std::string_view id) {
  static const RE2 hex("[0-9a-fA-F]{6,64}");
  static const RE2 digest("sha256:[0-9a-fA-F]{64}");
  return fullMatch(id, hex) || fullMatch(id, digest);
}

// Port 0 is refused on both sides. An empty protocol is valid, and BuildRunCommand writes it as
// tcp.
bool ValidPort(const Port& p) {
  auto inRange = [](int64_t n) { return n >= 1 && n <= 65535; };
  return inRange(p.host) && inRange(p.container) &&
         (p.proto.empty() || p.proto == "tcp" || p.proto == "udp") && ValidHostIP(p.host_ip);
}

// Empty is valid and leaves the choice of driver to docker.
bool ValidNetworkDriver(std::string_view driver) {
  return driver.empty() || driver == "bridge" || driver == "host" || driver == "none" ||
         driver == "macvlan" || driver == "overlay";
}

// Unlike the bool checks, this returns the error message for a bad address and nullopt for a good
// one. Something must follow the scheme, and whitespace, control characters, quotes and angle
// brackets are refused.
std::optional<std::string> ValidateMirrorURL(std::string_view url) {
  static const RE2 re(R"(https?://[^\s\x00-\x1f'"<>]+)");
  if (url.empty() || url.size() > 512 || !fullMatch(url, re)) return "无效的加速地址: " + quote(url);
  return std::nullopt;
}

// Adds the quotes but escapes nothing, so `s` must already have passed a check that refuses a
// single quote.
std::string singleQuoted(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// Checks every part before the first piece of the command is built, so the code below can quote
// values without looking at them again. The first failing check decides the message.
Result<std::string> BuildRunCommand(const CreateRequest& req) {
  if (!ValidImageRef(req.image)) return Error("无效的镜像名");
  if (!req.name.empty() && !ValidName(req.name)) return Error("无效的容器名");
  if (!ValidRestartPolicy(req.restart)) return Error("无效的重启策略");
  for (const auto& p : req.ports)
    if (!ValidPort(p)) return Error("无效的端口映射");
  for (const auto& e : req.envs)
    if (!ValidEnv(e)) return Error("无效的环境变量: " + quote(e));
  for (const auto& v : req.volumes)
    if (!ValidVolume(v)) return Error("无效的目录挂载");

  std::string cmd = "docker run -d";
  if (!req.name.empty()) cmd += " --name " + singleQuoted(req.name);
  for (const auto& p : req.ports) {
    std::string prefix = p.host_ip.empty() ? "" : p.host_ip + ":";
    cmd += " -p " + singleQuoted(prefix + std::to_string(p.host) + ":" + std::to_string(p.container) + "/" +
                           (p.proto.empty() ? "tcp" : p.proto));
  }
  for (const auto& e : req.envs) cmd += " -e " + singleQuoted(e);
  for (const auto& v : req.volumes)
    cmd += " -v " + singleQuoted(v.host + ":" + v.container + (v.readonly ? ":ro" : ""));
  if (!req.restart.empty()) cmd += " --restart " + singleQuoted(req.restart);
  // The image must come last: docker run takes words after it as the command to run inside the
  // container, not as options.
  cmd += " " + singleQuoted(req.image);
  return cmd;
}

Result<std::string> PullCommand(std::string_view image) {
  if (!ValidImageRef(image)) return Error("无效的镜像名");
  return "docker pull " + singleQuoted(image);
}

Result<std::string> CreateNetworkCommand(std::string_view name, std::string_view driver,
                                         std::string_view subnet) {
  if (!ValidName(name) || !ValidNetworkDriver(driver) || !ValidSubnet(subnet)) return Error("无效的网络参数");
  std::string cmd = "docker network create";
  // Empty driver or subnet drops the option, since docker would take a quoted empty word as a
  // value.
  if (!driver.empty()) cmd += " --driver " + singleQuoted(driver);
  if (!subnet.empty()) cmd += " --subnet " + singleQuoted(subnet);
  return cmd + " " + singleQuoted(name);
}

Result<std::vector<Container>> parseContainers(std::string_view output) {
  return parseLines<Container>(output, "解析容器行失败: ", [](JsonReader& r) {
    Container c;
    r.field("ID", c.id)
        .field("Names", c.name)
        .field("Image", c.image)
        .field("Command", c.command)
        .field("State", c.state)
        .field("Status", c.status)
        .field("Ports", c.ports)
        .field("CreatedAt", c.created_at);
    // Names may hold several names separated by commas; only the first is kept, so "web,proxy/web"
    // becomes "web".
    if (auto comma = c.name.find(','); comma != std::string::npos) c.name.resize(comma);
    return c;
  });
}

Result<std::vector<Image>> parseImages(std::string_view output) {
  return parseLines<Image>(output, "解析镜像行失败: ", [](JsonReader& r) {
    Image i;
    r.field("ID", i.id)
        .field("Repository", i.repository)
        .field("Tag", i.tag)
        .field("Size", i.size)
        .field("CreatedAt", i.created_at);
    return i;
  });
}

// These rows carry no subnet, gateway or container count. ListNetworks uses them just for their
// ids and takes the full records from parseNetworkInspect.
Result<std::vector<Network>> parseNetworkList(std::string_view output) {
  return parseLines<Network>(output, "解析网络行失败: ", [](JsonReader& r) {
    Network n;
    r.field("ID", n.id).field("Name", n.name).field("Driver", n.driver).field("Scope", n.scope);
    return n;
  });
}

// Inspect prints one JSON array for all networks, so the text is parsed as a whole and not by
// parseLines.
Result<std::vector<Network>> parseNetworkInspect(std::string_view output) {
  std::vector<Network> out;
  try {
    auto all = Json::parse(output);
    if (!all.is_array()) return Error("解析网络输出失败: not a JSON array");
    for (const auto& e : all) {
      if (!e.is_object()) return Error("解析网络输出失败: not a JSON object");
      Network n;
      auto text = [&](const char* key) {
        // A member that is missing or not text becomes empty instead of failing the listing.
        return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : "";
      };
      n.id = text("Id");
      n.name = text("Name");
      n.driver = text("Driver");
      n.scope = text("Scope");
      // Containers is an object keyed by container id, so its size is the number of attached
      // containers.
      if (auto c = e.find("Containers"); c != e.end() && c->is_object())
        n.containers = static_cast<int64_t>(c->size());
      if (auto ipam = e.find("IPAM"); ipam != e.end() && ipam->is_object()) {
        if (auto cfg = ipam->find("Config"); cfg != ipam->end() && cfg->is_array() && !cfg->empty()) {
          // Only the first address range is reported; a network with a second one, such as IPv6
          // beside IPv4, shows the first.
          const auto& first = cfg->front();
          if (first.is_object()) {
            if (first.contains("Subnet") && first["Subnet"].is_string()) n.subnet = first["Subnet"];
            if (first.contains("Gateway") && first["Gateway"].is_string()) n.gateway = first["Gateway"];
          }
        }
      }
      out.push_back(std::move(n));
    }
  } catch (const Json::exception& e) {
    return Error(std::string("解析网络输出失败: ") + e.what());
  }
  return out;
}

Result<std::vector<std::string>> parseMirrors(std::string_view daemonJSON) {
  try {
    auto j = Json::parse(daemonJSON);
    if (!j.is_object()) return Error("daemon.json 解析失败: not a JSON object");
    std::vector<std::string> mirrors;
    // A missing or null member means no mirrors. Any other type is an error, so a malformed list
    // is not shown as an empty one.
    if (auto m = j.find("registry-mirrors"); m != j.end() && !m->is_null()) {
      if (!m->is_array()) return Error("daemon.json 解析失败: registry-mirrors is not a list");
      for (const auto& v : *m) {
        if (!v.is_string()) return Error("daemon.json 解析失败: registry-mirrors holds a non-text entry");
        mirrors.push_back(v.get<std::string>());
      }
    }
    return mirrors;
  } catch (const Json::exception& e) {
    return Error(std::string("daemon.json 解析失败: ") + e.what());
  }
}

std::string parseServiceStatus(std::string_view output) {
  std::string s = toLower(output);
  auto has = [&](const char* w) { return s.find(w) != std::string::npos; };
  // Must come before the test for "running", which "not running" also contains; swapped, a stopped
  // service would be reported as running.
  if (has("not running")) return "stopped";
  if (has("running")) return "running";
  if (has("stopped") || has("inactive") || has("dead")) return "stopped";
  return "unknown";
}

// Needs both a docker command on the path and a working --version; if either fails, the default
// Detection is returned. The version call does not contact the daemon, so Docker is detected while
// its service is stopped.
Detection Detect(const Context& ctx, ssh::CommandRunner& r) {
  auto where = r.RunCommand(ctx, "command -v docker", kDetectTimeout);
  if (!where.status || trimSpace(where.output).empty()) return {};
  auto version = r.RunCommand(ctx, "docker --version", kDetectTimeout);
  if (!version.status) return {};
  return {true, std::string(trimSpace(version.output))};
}

Result<std::vector<Container>> ListContainers(const Context& ctx, ssh::CommandRunner& r) {
  auto res = r.RunCommand(ctx, kListContainersCommand, kListTimeout);
  if (!res.status) return res.status.error();
  return parseContainers(res.output);
}

Status ContainerAction(const Context& ctx, ssh::CommandRunner& r, std::string_view id,
                       std::string_view action) {
  if (!ValidID(id) || !validAction(action)) return Error("invalid container id or action");
  // By default docker stop waits ten seconds before it kills the process, which fits in this 30 s
  // limit.
  return runOK(ctx, r, "docker " + std::string(action) + " " + std::string(id), kListTimeout);
}

Status RemoveContainer(const Context& ctx, ssh::CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return Error("invalid container id");
  // With -f a running container is killed and removed, so it need not be stopped first.
  return runOK(ctx, r, "docker rm -f " + std::string(id), kListTimeout);
}

Result<std::string> ContainerLogs(const Context& ctx, ssh::CommandRunner& r, std::string_view id, int tail) {
  if (!ValidID(id)) return Error("invalid container id");
  // `tail` is an int, so it can add only digits and a sign to the command.
  auto res = r.RunCommand(
      ctx, "docker logs --tail " + std::to_string(tail) + " --timestamps " + std::string(id), kListTimeout);
  if (!res.status) return res.status.error();
  return res.output;
}

Status CreateContainer(const Context& ctx, ssh::CommandRunner& r, const CreateRequest& req) {
  auto cmd = BuildRunCommand(req);
  if (!cmd) return cmd.error();
  // docker run fetches an absent image itself, and that download counts against the 30 s here;
  // PullImage allows 300 s.
  return runOK(ctx, r, *cmd, kListTimeout);
}

Result<std::vector<Image>> ListImages(const Context& ctx, ssh::CommandRunner& r) {
  auto res = r.RunCommand(ctx, kListImagesCommand, kListTimeout);
  if (!res.status) return res.status.error();
  return parseImages(res.output);
}

Status PullImage(const Context& ctx, ssh::CommandRunner& r, std::string_view image) {
  auto cmd = PullCommand(image);
  if (!cmd) return cmd.error();
  return runOK(ctx, r, *cmd, kPullTimeout);
}

Status RemoveImage(const Context& ctx, ssh::CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return Error("invalid image id");
  // Without -f, docker refuses to remove an image that a container still uses, and the refusal
  // comes back as the error.
  return runOK(ctx, r, "docker rmi " + std::string(id), kListTimeout);
}

// Takes two commands: the listing finds the ids, then one inspect for all of them supplies subnet,
// gateway and container count.
Result<std::vector<Network>> ListNetworks(const Context& ctx, ssh::CommandRunner& r) {
  auto res = r.RunCommand(ctx, kListNetworksCommand, kListTimeout);
  if (!res.status) return res.status.error();
  auto rows = parseNetworkList(res.output);
  if (!rows) return rows.error();
  std::vector<std::string> ids;
  for (const auto& n : *rows)
    if (ValidID(n.id)) ids.push_back(n.id);
  // docker network inspect fails without an argument, so a server with no usable id gets an empty
  // list here.
  if (ids.empty()) return std::vector<Network>{};
  auto inspect = r.RunCommand(ctx, "docker network inspect " + idList(ids), kListTimeout);
  if (!inspect.status) return inspect.status.error();
  return parseNetworkInspect(inspect.output);
}

Status CreateNetwork(const Context& ctx, ssh::CommandRunner& r, std::string_view name,
                     std::string_view driver, std::string_view subnet) {
  auto cmd = CreateNetworkCommand(name, driver, subnet);
  if (!cmd) return cmd.error();
  return runOK(ctx, r, *cmd, kListTimeout);
}

Status RemoveNetwork(const Context& ctx, ssh::CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return Error("invalid network id");
  return runOK(ctx, r, "docker network rm " + std::string(id), kListTimeout);
}

std::string DaemonStatus(const Context& ctx, ssh::CommandRunner& r) {
  auto tool = detectInit(ctx, r);
  if (!tool) return "unknown";
  if (*tool == "systemctl") {
    auto res = r.RunCommand(ctx, "systemctl is-active docker", kStatusTimeout);
    // The exit status is ignored because is-active exits nonzero for a stopped unit; the printed
    // word decides. It is compared whole, since "inactive" contains "active".
    return trimSpace(res.output) == "active" ? "running" : "stopped";
  }
  auto res = r.RunCommand(ctx, *tool + " docker status", kStatusTimeout);
  // Status commands commonly exit nonzero for a stopped service, so a failure with text is still
  // parsed; only a silent failure is unknown.
  if (!res.status && trimSpace(res.output).empty()) return "unknown";
  return parseServiceStatus(res.output);
}

Status DaemonAction(const Context& ctx, ssh::CommandRunner& r, std::string_view action) {
  if (!validAction(action)) return Error("action 仅支持 start/stop/restart");
  auto tool = detectInit(ctx, r);
  if (!tool) return tool.error();
  // systemctl takes the action before the unit, as in "systemctl restart docker"; service and
  // rc-service take it after, as in "service docker restart".
  std::string cmd = *tool == "systemctl" ? "systemctl " + std::string(action) + " docker"
                                         : *tool + " docker " + std::string(action);
  auto res = r.RunCommand(ctx, cmd, kActionTimeout);
  if (!res.status) return Error(commandDetail(res));
  return {};
}

Result<std::vector<std::string>> ReadMirrors(const Context& ctx, ssh::CommandRunner& r) {
  auto text = readDaemonConfig(ctx, r);
  // `text` has two layers: the Result fails when the read failed, and the optional inside it is
  // empty when there is no file.
  if (!text) return text.error();
  // A missing file holds no mirrors; an empty one is not JSON and is reported as such.
  if (!*text) return std::vector<std::string>{};
  return parseMirrors(**text);
}

Status WriteMirrors(const Context& ctx, ssh::CommandRunner& r, const std::vector<std::string>& mirrors) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  // All addresses are checked before the file is touched, so one bad entry changes nothing on the
  // server.
  for (const auto& m : mirrors) {
    std::string url(trimSpace(m));
    if (auto bad = ValidateMirrorURL(url)) return Error(*bad);
    // Duplicates are compared after trimming, and the first occurrence keeps its place in the
    // order.
    if (seen.insert(url).second) list.push_back(url);
  }
  auto text = readDaemonConfig(ctx, r);
  if (!text) return text.error();
  Json config = Json::object();
  // An absent or blank file starts from an empty object. Text that does not parse stops the write,
  // because overwriting it would lose the other settings.
  if (*text && !trimSpace(**text).empty()) {
    try {
      config = Json::parse(**text);
    } catch (const Json::exception& e) {
      return Error(std::string("daemon.json 解析失败，请先手工修复: ") + e.what());
    }
    if (!config.is_object()) return Error("daemon.json 解析失败，请先手工修复: not a JSON object");
  }
  // Replaces the whole list and leaves the other members alone; an empty request stores an empty
  // list.
  config["registry-mirrors"] = list;
  // Json keeps members sorted by name.
  std::string encoded = base64Encode(config.dump(2) + "\n");
  // Base64 text has no quotes, spaces or other characters special to the shell here, so the JSON
  // needs no quoting whatever its settings hold.
  if (auto st = runOK(ctx, r, "echo " + encoded + " | base64 -d > " + kDaemonConfig, kMirrorTimeout); !st)
    return st;
  // Reached only after a successful write. If the restart fails, its error is returned but the new
  // file stays in place.
  return DaemonAction(ctx, r, "restart");
}

// Only returns the command and runs nothing. The outer loop follows the order of `ids`, so an
// earlier id wins: for "linuxmint", "ubuntu", "debian" the first matches no row and "ubuntu"
// selects the apt-get command. Returns nullopt when no id is known.
std::optional<std::string> installCommandFor(const std::vector<std::string>& ids, std::string_view repoBase) {
  // Adds the docker-ce repository before installing from it; each && stops the chain at the first
  // failure. `path` brings its own leading slash.
  auto dnf = [&](const char* path) {
    return "dnf config-manager --add-repo " + std::string(repoBase) + path +
           " && dnf install -y docker-ce docker-ce-cli containerd.io && systemctl enable --now docker";
  };
  // An initializer_list does not own its elements; they live as long as `choices` below, so a
  // Choice must not be copied out of this function. The returned command is a copied string.
  struct Choice {
    std::initializer_list<std::string_view> ids;
    std::string command;
  };
  const Choice choices[] = {
      {{"ubuntu", "debian"},
       "apt-get update && apt-get install -y --no-install-recommends docker.io && systemctl enable --now "
       "docker"},
      {{"centos", "rhel", "rocky", "almalinux"}, dnf("/linux/centos/docker-ce.repo")},
      {{"fedora"}, dnf("/linux/fedora/docker-ce.repo")},
      {{"amzn"}, "dnf install -y docker && systemctl enable --now docker"},
      {{"arch"}, "pacman -Sy --noconfirm docker && systemctl enable --now docker"},
      {{"alpine"}, "apk add --no-cache docker && rc-update add docker default && service docker start"},
      {{"sles", "opensuse", "opensuse-leap", "opensuse-tumbleweed"},
       "zypper -n install docker && systemctl enable --now docker"},
  };
  for (const auto& id : ids)
    for (const auto& c : choices)
      if (std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end()) return c.command;
  return std::nullopt;
}

}  // namespace hostdeck::admin::docker
