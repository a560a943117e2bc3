// The throw-away Debian 12 machine that tests of server-changing features run against (systemd, cron,
// firewalls, login logs; under QEMU also Docker and spare disks). scripts/test boots one with
// scripts/machine/start and names its state file in HOSTDECK_TEST_MACHINE; this reads that file.
//
// One machine serves the whole run: a suite that changes it puts back what it changed, and its tests carry
// the ctest RESOURCE_LOCK "test_machine" so that no two such suites run at once. Without a machine,
// skipReason() says why and a test turns it into GTEST_SKIP() << reason.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ssh/credential.h"
#include "ssh/known_hosts.h"

namespace hostdeck::test {

struct TestMachine {
  // The variable that names the shared machine's state file, and the one for a QEMU machine started by
  // hand (scripts/machine/start qemu), which tests needing block devices or Docker use.
  static constexpr const char* kVariable = "HOSTDECK_TEST_MACHINE";
  static constexpr const char* kQemuVariable = "HOSTDECK_TEST_MACHINE_QEMU";

  std::string kind;  // "nspawn" or "qemu"
  std::string
      host;  // where the guest's sshd answers (the guest itself for nspawn, a loopback forward for qemu)
  int port = 22;
  // Addresses of this host on the guest's link that a test may bind a connection to; the guest sees each
  // as the client's address (the first is the default route's). Empty under QEMU, whose guest sees every
  // connection as from its user-mode network's own address.
  std::vector<std::string> clientAddresses;
  std::string rootKeyPath;
  std::string rootKeyPEM;                    // root's unencrypted ed25519 key
  std::map<std::string, std::string> users;  // account -> password: opsadmin (passwordless sudo), opsuser
  std::vector<std::string> disks;            // blank disks as the guest names them, e.g. /dev/vdb
  std::string hostKey;                       // the guest's host key, "ssh-ed25519 AAAA..."
  std::string repo;                          // the package repository the guest installs from
  std::string statePath;
  // An OpenSSH known_hosts file holding hostKey, for ssh or sshpass run by a test (removed at exit).
  std::string knownHostsFile;

  // The machine named by `variable`, loaded and found answering once per process; null when skipReason()
  // is not empty.
  static const TestMachine* get(const char* variable = kVariable);
  // "" when get() has a machine, else exactly why not.
  static std::string skipReason(const char* variable = kVariable);

  ssh::Credential rootCredential() const;
  // Password login for one of `users`; throws std::out_of_range for another name.
  ssh::Credential userCredential(const std::string& name) const;

  // Runs `cmd` in the guest as root (through the OpenSSH client with root's key, checking the host key):
  // exit status (255 when SSH itself failed) and standard output and error together, trimmed. For setting
  // up and inspecting the guest, not for testing the product's own SSH.
  std::pair<int, std::string> root(const std::string& cmd,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  // The guest's address as the product's known-hosts store keys it, and the host key in its form.
  std::string addr() const;
  ssh::HostKey hostKeyEntry() const;
  // Records the guest's host key in `hosts`, so a dial checks it instead of trusting the first key it sees.
  void trustHostKey(ssh::KnownHosts& hosts) const;
  // The same as a line for an OpenSSH or product known_hosts file.
  std::string knownHostsLine() const;
};

}  // namespace hostdeck::test
