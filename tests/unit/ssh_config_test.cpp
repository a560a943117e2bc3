// Reading OpenSSH client configurations for their hosts: the file's own rules on real files with Include.
#include <gtest/gtest.h>

#include "ssh/ssh_config.h"
#include "support/peers.h"

using namespace hostdeck;
using namespace hostdeck::ssh;

namespace {

// SplitConfigLine answers on two levels, which is why the checks dereference twice: the outer
// result fails on a line that cannot be split, and the inner optional is empty on a line that
// holds no keyword.
TEST(SshConfigLines, KeywordsArgumentsQuotesAndComments) {
  struct Case {
    std::string line, keyword;
    std::vector<std::string> args;
  };
  // The keyword comes back in lower case, and blanks, an equals sign or both may part it from its
  // arguments. A # after the arguments starts a comment, and quotes keep a space inside one
  // argument, so the key path stays whole.
  for (const auto& c : std::vector<Case>{
           {"HostName 10.0.0.1", "hostname", {"10.0.0.1"}},
           {"  Port=2222", "port", {"2222"}},
           {"Port = 2222", "port", {"2222"}},
           {"\tUser\tops # who logs in", "user", {"ops"}},
           {"IdentityFile \"~/keys/my key\"", "identityfile", {"~/keys/my key"}},
           {"Host web db-*", "host", {"web", "db-*"}},
       }) {
    auto r = SplitConfigLine(c.line);
    // Both levels must hold before (*r)->first is read, so this stops the test instead of
    // dereferencing an empty value.
    ASSERT_TRUE(r && *r) << c.line;
    EXPECT_EQ((*r)->first, c.keyword) << c.line;
    EXPECT_EQ((*r)->second, c.args) << c.line;
  }
  // Nothing to read is not an error: the outer result succeeds and the optional inside is empty.
  for (const char* blank : {"", "   ", "# a comment", "  #indented"}) {
    auto r = SplitConfigLine(blank);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << blank;
  }
  // An unclosed quote fails the outer result, so a caller can tell a broken line from a blank one.
  EXPECT_FALSE(SplitConfigLine("IdentityFile \"~/unterminated"));
}

// One matching pattern is enough, unless a negated one also matches: "bastion" fits * and is still
// turned down by !bastion. A ? stands for exactly one character, so db-10 is too long for db-?,
// and case is ignored.
TEST(SshConfigLines, PatternsAndProxyCommands) {
  EXPECT_TRUE(HostPatternsMatch({"*"}, "web"));
  EXPECT_TRUE(HostPatternsMatch({"db-?"}, "db-1"));
  EXPECT_FALSE(HostPatternsMatch({"db-?"}, "db-10"));
  EXPECT_FALSE(HostPatternsMatch({"*", "!bastion"}, "bastion"));
  EXPECT_TRUE(HostPatternsMatch({"*", "!bastion"}, "web"));
  EXPECT_TRUE(HostPatternsMatch({"WEB"}, "web"));

  // A command counts as a jump when it is ssh with -W %h:%p and a destination. The options may
  // stand on either side of the destination, ssh may be given by its path, and a user before the @
  // is kept.
  EXPECT_EQ(JumpOfProxyCommand("ssh -W %h:%p bastion"), "bastion");
  EXPECT_EQ(JumpOfProxyCommand("ssh -q bastion -W %h:%p"), "bastion");
  EXPECT_EQ(JumpOfProxyCommand("/usr/bin/ssh -W %h:%p ops@bastion"), "ops@bastion");
  EXPECT_FALSE(JumpOfProxyCommand("nc -X 5 -x proxy:1080 %h %p"));
  // The -q above may be lost, but an option such as -i key is no part of a jump's name, so the
  // command is not reduced to one.
  EXPECT_FALSE(JumpOfProxyCommand("ssh -W %h:%p -i key bastion"));
  // Without -W nothing asks ssh to forward the connection to the target.
  EXPECT_FALSE(JumpOfProxyCommand("ssh bastion"));
}

TEST(SshConfigFiles, ConcreteHostsWithTheFirstValueObtainedAndIncludes) {
  test::TempDir home("hostdeck-sshconfig");
  // The relative Include in the main file must find this directory under the temporary home's
  // .ssh. The 10- and 20- prefixes fix the order in which the glob yields the files, and with it
  // the order of aliases expected below.
  std::filesystem::create_directories(home.path() / ".ssh" / "conf.d");
  test::writeFile(home.path() / ".ssh" / "conf.d" / "10-db.conf",
                  "Host db\n  HostName 10.0.1.5\n  ProxyJump bastion\n");
  test::writeFile(home.path() / ".ssh" / "conf.d" / "20-cache.conf",
                  "Host cache\n  HostName %h.internal\n  ProxyCommand ssh -W %h:%p bastion\n");
  std::string config =
      "# the user's file\n"
      "Include conf.d/*.conf\n"
      "Host bastion\n"
      "  HostName bastion.example.com\n"
      "  User ops\n"
      "  IdentityFile ~/.ssh/id_%r\n"
      "Host web web-2\n"
      "  HostName=203.0.113.10\n"
      "  Port 2222\n"
      "Match user root\n"
      "  Port 9999\n"
      "Host legacy\n"
      "  ProxyCommand nc -X 5 -x proxy:1080 %h %p\n"
      "  Port nope\n"
      "Host *.internal !skip.internal\n"
      "  User svc\n"
      "Host *\n"
      "  User root\n"
      "  Port 22\n"
      "  IdentityFile ~/.ssh/id_ed25519\n";
  test::writeFile(home.path() / ".ssh" / "config", config);
  auto read = ReadSshConfig((home.path() / ".ssh" / "config").string(), {home.path().string(), "me"});
  ASSERT_TRUE(read) << read.error().message();
  std::vector<std::string> aliases;
  for (const auto& h : read->hosts) aliases.push_back(h.alias);
  // Included hosts where their Include stands; wildcard patterns name no host.
  EXPECT_EQ(aliases, (std::vector<std::string>{"db", "cache", "bastion", "web", "web-2", "legacy"}));
  // Returns a copy of the host. An alias that was not read gives a default ConfigHost, so a later
  // comparison fails instead of reading past the list.
  auto host = [&](const std::string& alias) {
    for (const auto& h : read->hosts)
      if (h.alias == alias) return h;
    return ConfigHost{};
  };
  const std::string keys = home.path().string() + "/.ssh/";
  EXPECT_EQ(host("bastion").hostName, "bastion.example.com");
  EXPECT_EQ(host("bastion").user, "ops");  // the first value obtained, not Host *'s root
  // IdentityFile adds up where other keywords keep their first value: the host's own file comes
  // first, then that of Host *. The ~ becomes the home passed in, and %r the remote user ops.
  EXPECT_EQ(host("bastion").identityFiles, (std::vector<std::string>{keys + "id_ops", keys + "id_ed25519"}));
  EXPECT_EQ(host("db").proxyJump, "bastion");
  EXPECT_EQ(host("db").user, "root");
  // %h in HostName stands for the alias, so %h.internal becomes cache.internal.
  EXPECT_EQ(host("cache").hostName, "cache.internal");
  EXPECT_EQ(host("cache").proxyJump, "bastion");  // the ProxyCommand form of a jump
  EXPECT_EQ(host("web-2").hostName, "203.0.113.10");
  EXPECT_EQ(host("web-2").port, 2222);  // the Match block's 9999 is not taken
  // "Port nope" leaves the port open for a later block, and Host * sets 22.
  EXPECT_EQ(host("legacy").port, 22);
  EXPECT_EQ(host("legacy").proxyJump, "");
  EXPECT_EQ(host("legacy").notes.size(), 2u);  // the invalid port, the ProxyCommand not taken
  // Notes on the whole file are kept apart from notes on one host, so the two about legacy are not
  // counted here.
  ASSERT_EQ(read->notes.size(), 1u);
  EXPECT_NE(read->notes[0].find("Match"), std::string::npos);

  // What is not a configuration file is refused before it is read.
  for (const std::string& bad :
       {(home.path() / "missing").string(), std::string("/dev/zero"), home.path().string()})
    EXPECT_FALSE(ReadSshConfig(bad, {home.path().string(), "me"})) << bad;
  // One byte more than 1 MiB, all of it one comment line, so the size is the reason for the
  // refusal and not the content.
  test::writeFile(home.path() / "big", std::string((1 << 20) + 1, '#'));
  EXPECT_FALSE(ReadSshConfig((home.path() / "big").string(), {home.path().string(), "me"}));
  // An Include of a device is skipped with a note.
  auto device = ParseSshConfig("Include /dev/zero\nHost a\n", {home.path().string(), "me"});
  // ParseSshConfig returns the configuration itself and reports trouble as notes; the host after
  // the skipped Include is still read.
  ASSERT_EQ(device.hosts.size(), 1u);
  ASSERT_EQ(device.notes.size(), 1u);
  EXPECT_NE(device.notes[0].find("/dev/zero"), std::string::npos);
}

}  // namespace
