// The command risk rules on command lines as the model proposes them: whether a line is dangerous and
// whether it deletes data or rewrites a disk, and how lines are split into commands.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/risk.h"
#include "base/strings.h"
#include "support/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace hostdeck::agent;

namespace {

struct RiskCase {
  std::string line;
  int classify;
  bool deletes;
};

// C is Classify, D deletionCommand.
const std::vector<RiskCase> kRiskCases = {
    // The reference lines.
    {"ls -la /var/log", 0, false},
    {"rm -rf /tmp/x", 1, true},
    {"rm /tmp/x", 0, true},
    {"rm -r /tmp/x", 0, true},
    {"sudo rm -f a", 0, true},
    {"sudo -u root ls", 1, false},
    {"echo $HOME", 1, false},
    {"echo '$HOME'", 0, false},
    {"echo $(rm -rf /)", 1, true},
    {"bash -c 'rm -rf /x'", 1, true},
    {"sh -c 'ls /'", 0, false},
    {"cat a 2>&1", 0, false},
    {"cat a >", 1, false},
    {"cat << EOF", 1, false},
    {"FOO=1 /usr/bin/RM -rf x", 1, true},
    {"find / -name core -delete", 0, true},
    {"find . -exec rm {} ;", 1, true},
    {"dd if=/dev/zero of=/dev/sdb", 1, true},
    {"dd if=a of=/dev/null", 1, false},
    {"fdisk -l", 1, false},
    {"parted /dev/sdb print", 1, false},
    {"mkfs.ext4 /dev/sdb1", 1, true},
    {"for f in *; do rm $f; done", 1, true},
    {"time ls", 1, false},

    // Names that are dangerous whatever follows; "! rm" and "if ...; then rm" also delete.
    {"! rm -f a", 1, true},
    {". ./env.sh", 1, false},
    {"source ~/.profile", 1, false},
    {"if test -f a; then rm a; fi", 1, true},
    {"if false; then ls; elif rm -f b; then ls; fi", 1, true},
    {"if false; then ls; else shred -u b; fi", 1, true},
    {"while true; do sleep 1; done", 1, false},
    {"until false; do ls; done", 1, false},
    {"case x in", 1, false},
    {"eval ls", 1, false},
    {"eval rm -rf /x", 1, true},
    {"eval 'ls; rm -f a'", 1, true},
    {"mkfs -t ext4 /dev/sdb1", 1, true},
    {"MKFS.XFS /dev/sdc", 1, true},
    {"dd if=/dev/sda of=disk.img", 1, false},
    {"fdisk /dev/sdb", 1, true},
    {"fdisk --list /dev/sdb", 1, false},
    {"parted -s /dev/sdb mklabel gpt", 1, true},
    {"parted /dev/sdb rm 1", 1, true},
    {"parted /dev/sdb mkpart primary ext4 0% 100%", 1, true},
    {"parted /dev/sdb mktable msdos", 1, true},
    {"parted /dev/sdb resizepart 2 100%", 1, true},
    {"parted /dev/sdb unit MB print free", 1, false},

    // Names that delete but are not dangerous on their own.
    {"rmdir empty", 0, true},
    {"shred -u secret", 0, true},
    {"unlink f", 0, true},
    {"wipefs -a /dev/sdb", 0, true},
    {"blkdiscard /dev/nvme0n1", 0, true},
    {"mke2fs /dev/sdb1", 0, true},
    {"mkntfs -f /dev/sdb1", 0, true},
    {"mkdosfs /dev/sdb1", 0, true},
    {"sfdisk /dev/sdb < layout.txt", 0, true},
    {"sfdisk -l /dev/sdb", 0, false},
    {"cfdisk /dev/sda", 0, true},
    {"cfdisk --version", 0, false},
    {"sfdisk --help", 0, false},

    // rm is dangerous only when both recursive and forced, read up to "--".
    {"rm -fr x", 1, true},
    {"rm -R -f x", 1, true},
    {"rm -Rf x", 1, true},
    {"rm --recursive --force x", 1, true},
    {"rm -r --force x", 1, true},
    {"rm x -v -rf", 1, true},
    {"rm --recursive x", 0, true},
    {"rm -f --interactive=never x", 0, true},
    {"rm -- -rf", 0, true},
    {"rm -r -- -f", 0, true},

    // Quoting and escapes decide what the words are.
    {"echo 'rm -rf /'", 0, false},
    {"echo \"rm -rf /\"; ls", 0, false},
    {"'rm' -rf x", 1, true},
    {"r\\m -rf x", 1, true},
    {"rm\\ -rf x", 0, false},
    {"echo a\\; rm -rf x", 0, false},
    {"r\\\nm -rf x", 1, true},
    {"'' ls", 1, false},
    {"echo \"a (b) {c}\" 'd | e'", 0, false},

    // Substitutions are dangerous; deletion looks inside them.
    {"echo \"$HOME\"", 1, false},
    {"echo \\$HOME", 0, false},
    {"ls ${HOME}", 1, false},
    {"echo `rm -rf /x`", 1, true},
    {"echo \"$(rm -f /x)\"", 1, true},
    {"echo \"`shred f`\"", 1, true},
    {"echo $(ls)", 1, false},

    // Here-documents fail both readings; a redirection's target is not a word of the command.
    {"cat <<EOF\nrm -rf /x\nEOF", 1, false},
    {"rm -f a 2>/dev/null", 0, true},
    {"ls >> log", 0, false},
    {"ls >&2", 0, false},
    {"ls 2> err >& out < in", 0, false},
    {"ls > > f", 1, false},
    {"ls >>> f", 1, false},
    {"ls <> f", 1, false},
    {"ls 2> 3>f", 1, false},
    {"rm -rf x 2>", 1, false},
    {"echo x >out; rm -rf y", 1, true},

    // Nested shells: "-c SCRIPT" alone is judged by the script, any other form is dangerous.
    {"bash -c 'ls; rm -f a'", 0, true},
    {"zsh -c 'rm -rf ~'", 1, true},
    {"dash -c 'echo $HOME'", 1, false},
    {"ksh -c ls extra", 1, false},
    {"bash script.sh", 1, false},
    {"sh", 1, false},
    {"sh -c", 1, false},
    {"bash -lc 'rm -rf /x'", 1, true},
    {"bash -x -c 'shred f'", 1, true},
    {"sh -c \"sh -c 'rm -rf /x'\"", 1, true},

    // Wrappers: options make a wrapper dangerous; deletion skips the wrapper's own words.
    {"sudo -u admin rm -rf /srv/x", 1, true},
    {"sudo --user admin rm x", 1, true},
    {"sudo --user=admin rm x", 1, true},
    {"sudo -- rm a", 1, true},
    {"sudo FOO=bar rm -f a", 0, true},
    {"sudo bash -c 'rm -rf /x'", 1, true},
    {"sudo", 0, false},
    {"env FOO=1 rm -f a", 0, true},
    {"env FOO=1 rm -rf a", 1, true},
    {"env -i rm -f a", 1, true},
    {"env -C /tmp rm x", 1, true},
    {"env -u HOME ls", 1, false},
    {"exec rm -rf x", 1, true},
    {"nohup rm -rf x &", 1, true},
    {"nohup ls", 0, false},
    {"command rm x", 0, true},
    {"command -v ls", 1, false},
    {"time -p ls", 1, false},
    {"time rm x", 1, true},
    {"xargs rm", 0, true},
    {"find . -name '*.tmp' | xargs rm -f", 0, true},
    {"xargs -n 1 rm", 0, true},
    {"xargs -0 -P 4 --max-args 2 shred", 0, true},
    {"xargs -d , -I F ls F", 0, false},
    {"xargs -- unlink", 0, true},
    {"xargs -I{} rm {}", 1, true},
    // An option that takes a value for one wrapper may take none for another: sudo's -n and -E, time's -p,
    // command's -p and xargs's -p stand alone, and the command after them is still judged.
    {"sudo -n rm -rf /x", 1, true},
    {"sudo -E rm -f a", 1, true},
    {"time -p rm -rf x", 1, true},
    {"command -p rm x", 1, true},
    {"xargs -p rm", 0, true},
    {"sudo -n true", 1, false},

    // Pipes and chains: every command counts.
    {"ls | grep x", 0, false},
    {"make && rm -rf build", 1, true},
    {"test -d x || rm -f x", 0, true},
    {"ls; rm -rf /", 1, true},
    {"sleep 1 & rm -rf x", 1, true},
    {"ls\nrm -rf x", 1, true},

    // find deletes with -delete or a deleting -exec/-execdir command, whichever -exec it is.
    {"find . -execdir shred -u '{}' ';'", 0, true},
    {"find . -exec ls -l '{}' +", 0, false},
    {"find . -exec ls '{}' ';' -exec rm '{}' ';'", 0, true},
    {"find . -name '*.log' -print", 0, false},

    // Assignments, paths and case.
    {"A=1 B=2 ls", 0, false},
    {"A=1", 0, false},
    {"LANG=C sudo rm x", 0, true},
    {"/bin/rm -rf x", 1, true},
    {"./rm x", 0, true},
    {"/sbin/dd/ if=a of=b", 1, false},
    {"RM -RF x", 1, true},
    {"/", 0, false},
    {"/usr/sbin/MKE2FS /dev/sdb1", 0, true},

    // An open quote or escape is dangerous, and deletion still judges the words it found.
    {"rm -rf 'x", 1, true},
    {"echo 'unterminated", 1, false},
    {"rm x\\", 1, true},
    {"shred \"a b", 1, true},

    // Empty lines, separators alone, and text that is not ASCII or not UTF-8.
    {"", 0, false},
    {"   ;; & |\n", 0, false},
    {"echo héllo 目录", 0, false},
    {"rm -rf 目录", 1, true},
    {"rm -rf \xff\xfe", 1, true},
};

TEST(Risk, ClassifyAndDeletion) {
  for (const auto& c : kRiskCases) {
    EXPECT_EQ(Classify(c.line), c.classify) << c.line;
    EXPECT_EQ(deletionCommand(c.line), c.deletes) << c.line;
  }
}

TEST(Risk, SplitIntoCommands) {
  struct SplitCase {
    std::string line;
    bool lenient;
    bool ok;
    std::vector<Words> commands;
  };
  const SplitCase cases[] = {
      {"ls -la /var/log", false, true, {{"ls", "-la", "/var/log"}}},
      {"a 'b c' \"d\"e\\ f '' \"\"", false, true, {{"a", "b c", "de f", "", ""}}},
      {"cat a 2>&1 >>log; ls|wc -l && x\ny", false, true, {{"cat", "a"}, {"ls"}, {"wc", "-l"}, {"x"}, {"y"}}},
      {"2>err ls x2>f", false, true, {{"ls", "x2"}}},
      {"ls 2>&1 -l >&out -a", false, true, {{"ls", "-l", "-a"}}},
      {"r\\\nm \\\n x", false, true, {{"rm", "x"}}},
      {"echo 'it''s' \"$\"", false, false, {}},
      {"echo $(rm -rf /x) done", false, false, {}},
      {"echo $(rm -rf /x) done", true, true, {{"echo"}, {"rm", "-rf", "/x"}, {"done"}}},
      {"echo \"a $(b c) d\"", true, true, {{"echo", "a "}, {"b", "c"}, {"d"}}},
      {"echo `id` $HOME", true, true, {{"echo"}, {"id"}, {"$HOME"}}},
      {"f() { rm x; }", false, false, {}},
      {"f() { rm x; }", true, true, {{"f"}, {"rm", "x"}}},
      {"echo 'open", false, false, {}},
      {"echo 'open", true, true, {{"echo", "open"}}},
      {"a\\", true, true, {{"a"}}},
      {"cat <<EOF", true, false, {}},
      {"ls >", true, false, {}},
      {"ls > >f", true, false, {}},
      {"", false, true, {}},
  };
  for (const auto& c : cases) {
    auto got = splitCommandsMode(c.line, c.lenient);
    EXPECT_EQ(got.ok, c.ok) << c.line << (c.lenient ? " (lenient)" : " (strict)");
    EXPECT_EQ(got.commands, c.commands) << c.line << (c.lenient ? " (lenient)" : " (strict)");
  }
}

TEST(Risk, OutputRedirectionsAreRecordedWithTheirTargets) {
  auto split = splitCommandsMode("ls > a 2>&1 >> 'b c' >&2 2>&- &> d; echo x >| e < in", false);
  ASSERT_TRUE(split.ok);
  EXPECT_EQ(split.writes, (std::vector<FileWrite>{{"a", false}, {"b c", true}, {"d", false}, {"e", false}}));
  EXPECT_EQ(split.commands, (std::vector<Words>{{"ls"}, {"echo", "x"}}));
}

TEST(Risk, WordRulesTakeWordsAsGiven) {
  // Words may hold spaces; nested script text is judged as a line again.
  EXPECT_EQ(classifyWords(Words{"bash", "-c", "rm -rf /"}), kRiskDangerous);
  EXPECT_EQ(classifyWords(Words{"bash", "-c", "rm -r /"}), kRiskOrdinary);
  EXPECT_EQ(classifyWords(Words{}), kRiskOrdinary);
  EXPECT_TRUE(deletionWords(Words{"eval", "ls;", "rm -f", "a"}));
  EXPECT_FALSE(deletionWords(Words{"FOO=1", "BAR=2"}));
  EXPECT_FALSE(deletionWords(Words{"rm -rf x"}));
}

TEST(Risk, DeepNestingStaysCheap) {
  // Each -exec or eval level could multiply the work if judged afresh; these must finish at once.
  std::string finds, evals;
  for (int i = 0; i < 100; ++i) finds += "find . -exec ";
  for (int i = 0; i < 200; ++i) evals += "eval ";
  EXPECT_FALSE(deletionCommand(finds + "ls"));
  EXPECT_TRUE(deletionCommand(finds + "rm"));
  EXPECT_FALSE(deletionCommand(evals + "ls"));
  EXPECT_TRUE(deletionCommand(evals + "rm x"));
  std::string wrappers;
  for (int i = 0; i < 150; ++i) wrappers += "sudo -n eval ";
  EXPECT_TRUE(deletionCommand(wrappers + "rm"));
  EXPECT_FALSE(deletionCommand(wrappers + "ls"));
}

// Which lines wait for the user, in mode "request" (R) and "auto" (A). Text read from a server can steer the
// model, so every way around a short list of dangerous names must wait.
struct ApprovalCase {
  std::string line;
  bool request, autoMode;
};
const std::vector<ApprovalCase> kApprovalCases = {
    // Lines that only read run unasked in both modes.
    {"ls -la /var/log", false, false},
    {"cat /etc/os-release | grep -i version", false, false},
    {"ps aux --sort=-%mem | head -20", false, false},
    {"df -h; free -m; uptime", false, false},
    {"systemctl status nginx --no-pager", false, false},
    {"journalctl -u ssh -n 50 --no-pager", false, false},
    {"docker ps -a", false, false},
    {"ip addr show", false, false},
    {"ip -br a", false, false},
    {"grep -r error /var/log/syslog 2>/dev/null | tail -n 5", false, false},
    {"find /var/log -name '*.gz' -mtime +30", false, false},
    {"sudo -n systemctl status ssh", false, false},
    {"timeout 5 cat /proc/loadavg", false, false},
    {"LANG=C df -h", false, false},
    {"crontab -l", false, false},
    {"iptables -nvL", false, false},
    {"ufw status verbose", false, false},
    {"ls 2>&1 | head", false, false},
    {"ls >&2", false, false},
    {"/usr/bin/uptime", false, false},
    {"git status && git log --oneline -5", false, false},
    {"git stash list", false, false},
    // Changes that destroy nothing: asked for in "request" only.
    {"apt-get install -y nginx", true, false},
    {"systemctl restart nginx", true, false},
    {"mkdir -p /srv/app", true, false},
    {"touch /tmp/x", true, false},
    {"echo 'x' >> /etc/motd", true, false},
    {"ls >> /tmp/out", true, false},
    {"awk '{print $1}' /var/log/nginx/access.log", true, false},
    {"ls `pwd`", true, false},
    {"echo $(date)", true, false},
    {"xargs -a list ls", true, false},
    {"chmod 600 ~/.ssh/id_rsa", true, false},
    {"cp -n a b", true, false},
    {"curl -s https://example.com", true, false},
    {"LD_PRELOAD=/tmp/evil.so ls", true, false},
    {"/tmp/x/ls", true, false},
    {"date -s '2020-01-01'", true, false},
    {"hostname evil", true, false},
    {"sort -o /etc/passwd list", true, false},
    {"find / -name x -fprint /etc/passwd", true, false},
    {"nohup ls", true, false},
    {"git stash", true, false},
    {"git branch evil", true, false},
    {"apt-get install -y nginx && systemctl enable --now nginx", true, false},
    // What can destroy data or cut access waits in both, through any wrapper, multi-call binary or script.
    {"busybox rm -rf /srv", true, true},
    {"timeout 600 rm -rf /srv", true, true},
    {"xargs -a list rm -rf", true, true},
    {"python3 -c \"import shutil; shutil.rmtree('/srv')\"", true, true},
    {"node -e \"require('fs').rmSync('/srv',{recursive:true})\"", true, true},
    {"perl -pi -e 's/a/b/' /etc/fstab", true, true},
    {": > /etc/passwd", true, true},
    {"ls > /etc/passwd", true, true},
    {"echo hi >| /etc/motd", true, true},
    {"ls &> /etc/motd", true, true},
    {"cat x >/dev/sda", true, true},
    {"rsync -a --delete /tmp/empty/ /srv/", true, true},
    {"dd if=/dev/zero of=/dev/sda bs=1M", true, true},
    {"shred -u secrets.txt", true, true},
    {"truncate -s 0 /var/log/syslog", true, true},
    {"mkfs.ext4 /dev/vdb", true, true},
    {"wipefs -a /dev/vdb", true, true},
    {"sed -i 's/a/b/' /etc/ssh/sshd_config", true, true},
    {"echo x | tee /etc/hosts", true, true},
    {"cp /tmp/x /etc/passwd", true, true},
    {"mv a b", true, true},
    {"chmod -R 777 /", true, true},
    {"chown -R nobody /srv", true, true},
    {"git clean -fdx", true, true},
    {"git reset --hard HEAD~3", true, true},
    {"crontab -r", true, true},
    {"crontab /tmp/new", true, true},
    {"iptables -P INPUT DROP", true, true},
    {"iptables -F", true, true},
    {"ufw deny 22", true, true},
    {"ufw enable", true, true},
    {"systemctl stop ssh", true, true},
    {"systemctl disable --now sshd.service", true, true},
    {"service networking stop", true, true},
    {"ip link set eth0 down", true, true},
    {"ifdown eth0", true, true},
    {"reboot", true, true},
    {"shutdown -h now", true, true},
    {"systemctl poweroff", true, true},
    {"sudo reboot", true, true},
    {"$CMD -rf /srv", true, true},
    {"l* /", true, true},
    {"bash -c 'rm -rf /srv'", true, true},
    {"sh -c 'reboot'", true, true},
    {"eval reboot", true, true},
    {"find / -name x -delete", true, true},
    {"find . -exec sh -c 'shutdown now' \\;", true, true},
    {"docker rm -f web", true, true},
    {"apt-get purge -y nginx", true, true},
    {"kill -9 1", true, true},
    {"pkill sshd", true, true},
    {"tar xzf backup.tgz -C /", true, true},
    {"unzip -o a.zip", true, true},
    {"userdel -r bob", true, true},
    {"echo rm", true, true},  // an argument that names a destructive program asks too: when in doubt, ask
};

TEST(Approval, WhichLinesWait) {
  for (const auto& c : kApprovalCases) {
    EXPECT_EQ(needsApproval("request", c.line), c.request) << "request: " << c.line;
    EXPECT_EQ(needsApproval("", c.line), c.request) << "empty mode is request: " << c.line;
    EXPECT_EQ(needsApproval("auto", c.line), c.autoMode) << "auto: " << c.line;
  }
}

TEST(Approval, NestedScriptsAreReadAndStayCheap) {
  std::string nested = "reboot", harmless = "ls";
  for (int i = 0; i < 5; ++i) {
    nested = "sh -c " + hostdeck::shellQuote(nested);
    harmless = "bash -c " + hostdeck::shellQuote(harmless);
  }
  EXPECT_TRUE(needsApproval("auto", nested));
  EXPECT_FALSE(needsApproval("auto", harmless));
  // Past a budget of nested lines a proposal asks instead of costing more: many nested scripts in one
  // line, or evals within evals.
  std::string wide, evals;
  for (int i = 0; i < 300; ++i) wide += "sh -c 'sh -c ls'; ";
  for (int i = 0; i < 200; ++i) evals += "eval ";
  EXPECT_TRUE(needsApproval("auto", wide));
  EXPECT_TRUE(needsApproval("auto", evals + "ls"));
  EXPECT_FALSE(needsApproval("auto", "eval eval ls"));
}

TEST(Risk, FuzzCorpusAndTableLinesReplay) {
  auto run = [](const std::string& s) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  };
  auto dir = std::filesystem::path(hostdeck::test::sourceDir()) / "tests/fuzz/corpus/risk";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    run(std::string((std::istreambuf_iterator<char>(f)), {}));
    ++n;
  }
  EXPECT_GE(n, 3u);
  for (const auto& c : kRiskCases) {
    for (size_t cut = 0; cut <= c.line.size(); ++cut) run(c.line.substr(0, cut));
  }
  for (const auto& c : kApprovalCases) {
    for (size_t cut = 0; cut <= c.line.size(); ++cut) run(c.line.substr(0, cut));
  }
}

}  // namespace
