// The test machine's state file and root access to the guest.
#include "machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "peers.h"

namespace hostdeck::test {

namespace {

// The outcome of one load: either machine is set and why is empty, or machine is null and why
// holds the reason that skipReason() hands out.
struct Loaded {
  std::unique_ptr<TestMachine> machine;
  std::string why;               // empty when machine is set
  std::unique_ptr<TempDir> dir;  // holds the machine's knownHostsFile
};

// A string of nothing but whitespace ends up empty: the first erase gets npos and removes
// everything, and in the second npos + 1 wraps to 0, a valid position in an empty string.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// A missing key gives an empty list, but an element that is not a string throws, which load()
// turns into its "unreadable state file" reason.
std::vector<std::string> strings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key))
    for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
  return out;
}

// Goes from the variable to the state file, the root key and the guest's port, and returns at the
// first obstacle with a reason that names it. Nothing here throws for a bad state file, so a test
// can skip instead of failing.
Loaded load(const std::string& variable) {
  Loaded r;
  const char* path = std::getenv(variable.c_str());
  if (path == nullptr || *path == '\0') {
    // scripts/test says why it has no machine when it could not boot one.
    const std::string unavailable = variable + "_UNAVAILABLE";
    if (const char* why = std::getenv(unavailable.c_str()); why && *why)
      r.why = std::string("no test machine: ") + why;
    else
      r.why = "no test machine: scripts/test boots one (" + variable + " unset)";
    return r;
  }
  if (!std::filesystem::exists(path)) {
    r.why = std::string("no test machine: its state file ") + path + " does not exist (" + variable +
            "); scripts/machine/start writes it";
    return r;
  }
  // The machine stays local until every check has passed. An early return therefore drops the
  // half-filled object and leaves r.machine null, which is what get() reports.
  auto m = std::make_unique<TestMachine>();
  try {
    auto j = nlohmann::json::parse(readFile(path));
    m->statePath = path;
    m->kind = j.at("kind").get<std::string>();
    m->host = j.at("host").get<std::string>();
    m->port = j.at("port").get<int>();
    m->clientAddresses = strings(j, "client_addresses");
    m->rootKeyPath = j.at("root_key").get<std::string>();
    m->users = j.at("users").get<std::map<std::string, std::string>>();
    m->disks = strings(j, "disks");
    m->hostKey = j.at("host_key").get<std::string>();
    // The one scalar that may be absent: at() throws for a missing key, while value() falls back
    // to an empty string.
    m->repo = j.value("repo", "");
  } catch (const std::exception& e) {
    r.why = std::string("no test machine: unreadable state file ") + path + ": " + e.what();
    return r;
  }
  m->rootKeyPEM = readFile(m->rootKeyPath);
  // readFile() gives "" for a file it cannot read, so an empty key is the sign of failure here.
  if (m->rootKeyPEM.empty()) {
    r.why = "no test machine: cannot read its root key " + m->rootKeyPath + " (tests run as root)";
    return r;
  }
  // A state file can outlive its machine, so its existence alone proves nothing; the guest's port
  // has to accept a connection.
  if (!canConnect(static_cast<std::uint16_t>(m->port), m->host)) {
    r.why = "no test machine: the " + m->kind + " machine of " + path + " does not answer on " +
            ssh::joinHostPort(m->host, m->port) + " (stopped? scripts/machine/start " + m->kind + ")";
    return r;
  }
  r.dir = std::make_unique<TempDir>("hostdeck-machine");
  // Must come after host, port and hostKey are filled in, because knownHostsLine() builds its text
  // from them. The directory belongs to the Loaded entry in the cache, so the file stays in place
  // for as long as the machine can be used.
  m->knownHostsFile = r.dir->file("known_hosts").string();
  writeFile(m->knownHostsFile, m->knownHostsLine() + "\n", 0600);
  r.machine = std::move(m);
  return r;
}

Loaded& loaded(const char* variable) {
  static std::mutex mu;
  static std::map<std::string, Loaded> cache;
  // Held during load() too, so threads asking at the same time wait for one load instead of each
  // probing the guest. Failures are cached like successes, so a machine that comes up later in the
  // process is not noticed. The returned reference stays valid after unlocking because std::map
  // does not move its elements and nothing is erased.
  std::lock_guard lk(mu);
  auto it = cache.find(variable);
  if (it == cache.end()) it = cache.emplace(variable, load(variable)).first;
  return it->second;
}

}  // namespace

const TestMachine* TestMachine::get(const char* variable) {
  return loaded(variable).machine.get();
}

std::string TestMachine::skipReason(const char* variable) {
  return loaded(variable).why;
}

ssh::Credential TestMachine::rootCredential() const {
  ssh::Credential c{host, port, "root"};
  c.KeyPEM = rootKeyPEM;
  return c;
}

ssh::Credential TestMachine::userCredential(const std::string& name) const {
  return ssh::Credential{host, port, name, users.at(name)};
}

std::pair<int, std::string> TestMachine::root(const std::string& cmd,
                                              std::chrono::milliseconds timeout) const {
  // The client must never wait for a person or the test's input: -n detaches standard input and
  // BatchMode turns prompts into failures. IdentitiesOnly keeps it from offering an agent's other
  // keys, and LogLevel=ERROR keeps notices out of the output that callers compare. The command is
  // a single argument, so the guest's shell parses it.
  auto r = runCommand({"ssh",
                       "-n",
                       "-i",
                       rootKeyPath,
                       "-p",
                       std::to_string(port),
                       "-o",
                       "IdentitiesOnly=yes",
                       "-o",
                       "BatchMode=yes",
                       "-o",
                       "StrictHostKeyChecking=yes",
                       "-o",
                       "UserKnownHostsFile=" + knownHostsFile,
                       "-o",
                       "ConnectTimeout=10",
                       "-o",
                       "LogLevel=ERROR",
                       "root@" + host,
                       "--",
                       cmd},
                      {}, {}, timeout);
  // A time-out is reported as -1, which cannot be mistaken for an exit status of the command or
  // for the client's own 255.
  if (r.timedOut)
    return {-1, "timed out after " + std::to_string(timeout.count()) + " ms: " + trim(r.output)};
  return {r.exitCode, trim(r.output)};
}

std::string TestMachine::addr() const {
  return ssh::joinHostPort(host, port);
}

ssh::HostKey TestMachine::hostKeyEntry() const {
  // Extraction splits at whitespace, so the first two words become type and base64, and a trailing
  // comment would be ignored.
  std::istringstream in(hostKey);
  ssh::HostKey k;
  in >> k.type >> k.base64;
  return k;
}

void TestMachine::trustHostKey(ssh::KnownHosts& hosts) const {
  auto st = hosts.remember(addr(), hostKeyEntry());
  if (!st) throw std::runtime_error("recording the test machine's host key: " + st.error().message());
}

std::string TestMachine::knownHostsLine() const {
  auto k = hostKeyEntry();
  return ssh::KnownHosts::hostField(addr()) + " " + k.type + " " + k.base64;
}

}  // namespace hostdeck::test
