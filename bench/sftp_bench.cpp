// SFTP transfer throughput on loopback, beside OpenSSH's sftp (64 requests of 32 KiB in flight) against the
// same server in the same run, median of 3 runs each:
//   download of a 256 MiB file: SftpChannel::readAll to nothing — `sftp -b` get to /dev/null;
//   upload of 256 MiB: SftpChannel::writeAt from memory, in 8 MiB pieces — `sftp -b` put of the same file.
// Also the resident memory of this process during the download (the window bounds it, not the file size).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench/bench_util.h"
#include "ssh/dial.h"
#include "ssh/sftp_channel.h"

using namespace hostdeck;
using namespace hostdeck::bench;

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  constexpr size_t kSize = 256u << 20;
  test::SshServer server;
  test::TempDir tmp("hostdeck-sftp-bench");
  ::chmod(tmp.path().c_str(), 0777);
  const std::string source = (tmp.path() / "source.bin").string();
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::string all;
    all.reserve(kSize);
    while (all.size() < kSize) all += block;
    test::writeFile(source, all, 0644);
  }

  ssh::Credential cred{server.host(), server.port(), server.user()};
  cred.KeyPEM = test::readFile(server.ed25519KeyPath());
  ssh::KnownHosts hosts;
  auto client = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
  if (!client) return std::printf("dial failed: %s\n", client.error().message().c_str()), 1;
  auto ch = ssh::SftpChannel::open(*client, Context::background());
  if (!ch) return std::printf("sftp failed: %s\n", ch.error().message().c_str()), 1;
  auto ctx = [] { return Context::withTimeout(Context::background(), std::chrono::minutes(5)); };

  auto sftpArgs = [&](const std::string& batch) {
    auto a = opensshArgs(server);
    a[0] = "sftp";
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "-p") a[i] = "-P";
    a.insert(a.end(), {"-b", batch, server.user() + "@" + server.host()});
    return a;
  };
  const std::string getBatch = (tmp.path() / "get").string(), putBatch = (tmp.path() / "put").string();
  test::writeFile(getBatch, "get " + source + " /dev/null\n");
  test::writeFile(putBatch, "put " + source + " " + (tmp.path() / "put-ref.bin").string() + "\n");

  std::vector<double> oursDown, theirsDown, oursUp, theirsUp;
  long peakKiB = 0;
  std::string upload = test::readFile(source);
  const long baseKiB = rssKiB(::getpid());  // the upload buffer is in it already
  for (int run = 0; run < 3; ++run) {
    // Download.
    auto t0 = Clock::now();
    auto h = (*ch)->openFile(ctx(), source, ssh::sftp::kRead);
    size_t got = 0;
    auto st = (*ch)->readAll(ctx(), *h, 0, [&](std::string_view d) {
      got += d.size();
      if ((got & ((32u << 20) - 1)) < d.size()) peakKiB = std::max(peakKiB, rssKiB(::getpid()));
      return Status{};
    });
    (void)(*ch)->closeHandle(ctx(), *h);
    if (!st || got != kSize) return std::printf("download failed\n"), 1;
    oursDown.push_back(secs(Clock::now() - t0));
    t0 = Clock::now();
    if (test::runCommand(sftpArgs(getBatch)).exitCode != 0) return std::printf("sftp get failed\n"), 1;
    theirsDown.push_back(secs(Clock::now() - t0));

    // Upload.
    t0 = Clock::now();
    auto w = (*ch)->openFile(ctx(), (tmp.path() / "put-ours.bin").string(),
                             ssh::sftp::kWrite | ssh::sftp::kCreate | ssh::sftp::kTruncate);
    constexpr size_t kPiece = 8u << 20;
    for (size_t off = 0; off < kSize; off += kPiece)
      if (!(*ch)->writeAt(ctx(), *w, off, std::string_view(upload).substr(off, kPiece)))
        return std::printf("upload failed\n"), 1;
    (void)(*ch)->closeHandle(ctx(), *w);
    oursUp.push_back(secs(Clock::now() - t0));
    t0 = Clock::now();
    if (test::runCommand(sftpArgs(putBatch)).exitCode != 0) return std::printf("sftp put failed\n"), 1;
    theirsUp.push_back(secs(Clock::now() - t0));
  }
  auto mbps = [&](std::vector<double> v) { return (kSize / 1e6) / stats(std::move(v)).median; };
  std::printf("SFTP on loopback, 256 MiB, median of 3\n");
  std::printf("%-10s %12s %12s %8s\n", "", "ours MB/s", "sftp MB/s", "ratio");
  double d = mbps(oursDown), dr = mbps(theirsDown), u = mbps(oursUp), ur = mbps(theirsUp);
  std::printf("%-10s %12.1f %12.1f %7.2fx\n", "download", d, dr, d / dr);
  std::printf("%-10s %12.1f %12.1f %7.2fx\n", "upload", u, ur, u / ur);
  std::printf(
      "resident memory during the downloads: %.1f MiB above the %.1f MiB before them (a 256 MiB file)\n",
      (peakKiB - baseKiB) / 1024.0, baseKiB / 1024.0);
  return 0;
}
