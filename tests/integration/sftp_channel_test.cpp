// The SFTP channel against the real OpenSSH server: pipelined writes and reads, errors, a reader that
// stops, cancellation and a connection that goes away mid-transfer.
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "integration/ssh_fixture.h"
#include "ssh/dial.h"
#include "ssh/sftp_channel.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;

namespace {

// Each test gets its own connection, channel and folder. gtest builds a new fixture object per
// test, so a test that breaks its channel or closes its client cannot affect the next one.
class SftpChannelTest : public sshtest::SshSuite {
 protected:
  void SetUp() override {
    SshSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before dialing.
    if (IsSkipped()) return;
    client_ = dialWithKey();
    ASSERT_TRUE(client_);
    auto ch = SftpChannel::open(client_, Context::withTimeout(Context::background(), 10s));
    ASSERT_TRUE(ch) << ch.error().message();
    ch_ = *ch;
    // A folder the test account may write in, removed with everything in it at the end.
    ::chmod(dir_.path().c_str(), 0777);
  }

  // The length is also the seed, so the same size yields the same bytes on every run and a failure
  // can be repeated.
  static std::string randomBytes(size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  // The deadline starts counting at the call, so passing ctx() to each operation gives each one
  // its own full allowance.
  Context ctx(std::chrono::milliseconds d = 30s) { return Context::withTimeout(Context::background(), d); }

  std::shared_ptr<Client> client_;
  std::shared_ptr<SftpChannel> ch_;
  test::TempDir dir_{"hostdeck-sftp-channel"};
};

TEST_F(SftpChannelTest, PipelinedWriteAndReadRoundTripByteExact) {
  const std::string path = (dir_.path() / "big.bin").string();
  // 3145733 bytes: an odd length, so no even chunk size divides it and the transfer has to cope
  // with a short last piece.
  const std::string content = randomBytes(3 * 1024 * 1024 + 5);
  sftp::Attrs mode;
  mode.permissions = 0640;
  auto h = ch_->openFile(ctx(), path, sftp::kWrite | sftp::kCreate | sftp::kTruncate, mode);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(ch_->writeAt(ctx(), *h, 0, content));
  ASSERT_TRUE(ch_->closeHandle(ctx(), *h));
  // Read back through the local filesystem, so a write fault cannot be hidden by a matching fault
  // in readAll.
  EXPECT_EQ(test::readFile(path), content);

  auto r = ch_->openFile(ctx(), path, sftp::kRead);
  ASSERT_TRUE(r) << r.error().message();
  std::string back;
  size_t pieces = 0;
  ASSERT_TRUE(ch_->readAll(ctx(), *r, 0, [&](std::string_view d) {
    back.append(d);
    ++pieces;
    return Status{};
  }));
  EXPECT_EQ(back.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(back == content);
  // The division rounds down, making this a lower bound: shorter pieces only raise the count.
  EXPECT_GE(pieces, content.size() / SftpChannel::kChunk);
  // From an offset, to the end.
  std::string tail;
  // The same handle has already been read to its end; the explicit offset, here 3145633, decides
  // where this read starts.
  ASSERT_TRUE(ch_->readAll(ctx(), *r, content.size() - 100, [&](std::string_view d) {
    tail.append(d);
    return Status{};
  }));
  EXPECT_EQ(tail, content.substr(content.size() - 100));
  EXPECT_TRUE(ch_->closeHandle(ctx(), *r));
}

TEST_F(SftpChannelTest, ServerRefusalsComeBackAsErrorsAndTheChannelGoesOn) {
  auto missing = ch_->openFile(ctx(), (dir_.path() / "nope").string(), sftp::kRead);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();

  const std::string path = (dir_.path() / "ro.txt").string();
  test::writeFile(path, "read only\n");
  auto h = ch_->openFile(ctx(), path, sftp::kRead);
  ASSERT_TRUE(h);
  EXPECT_FALSE(ch_->writeAt(ctx(), *h, 0, "x"));  // a handle opened for reading refuses writes
  EXPECT_TRUE(ch_->closeHandle(ctx(), *h));
  EXPECT_EQ(test::readFile(path), "read only\n");
  // The channel supplies the request id and the lambda builds the packet around it.
  auto st = ch_->call(ctx(), [&](uint32_t id) { return sftp::pathPacket(sftp::STAT, id, path); });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, sftp::ATTRS);
  // Nine characters and the newline make 10 bytes, so the refused write did not change the size
  // either.
  EXPECT_EQ(*st->attrs.size, 10u);
  EXPECT_FALSE(ch_->broken());
}

TEST_F(SftpChannelTest, AReaderThatStopsOrACancelledContextEndsTheTransferButNotTheChannel) {
  const std::string path = (dir_.path() / "stop.bin").string();
  test::writeFile(path, randomBytes(8 * 1024 * 1024));
  auto h = ch_->openFile(ctx(), path, sftp::kRead);
  ASSERT_TRUE(h);
  size_t seen = 0;
  auto stopped = ch_->readAll(ctx(), *h, 0, [&](std::string_view d) -> Status {
    seen += d.size();
    // Tested after adding the piece, so seen may pass 1 MiB by part of a piece before the error
    // ends the read.
    if (seen >= 1024 * 1024) return Error("enough");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");

  // Cancelled while the first piece is being taken, so the cancellation lands mid-file whatever the speed.
  auto cancel = Context::withCancel(Context::background());
  size_t taken = 0;
  // The callback keeps returning success, so a failed result here comes from the cancellation and
  // not from the reader.
  auto cancelled = ch_->readAll(cancel, *h, 0, [&](std::string_view d) {
    if (taken == 0) cancel.cancel();
    taken += d.size();
    return Status{};
  });
  EXPECT_FALSE(cancelled);
  EXPECT_LT(taken, 8u * 1024 * 1024);

  // Late replies of the abandoned requests are dropped; the channel answers the next request.
  auto again = ch_->call(ctx(), [&](uint32_t id) { return sftp::pathPacket(sftp::STAT, id, path); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again->attrs.size, 8u * 1024 * 1024);
  EXPECT_TRUE(ch_->closeHandle(ctx(), *h));
}

TEST_F(SftpChannelTest, AConnectionThatGoesAwayMidTransferFailsItPromptly) {
  const std::string path = (dir_.path() / "gone.bin").string();
  test::writeFile(path, randomBytes(16 * 1024 * 1024));
  auto h = ch_->openFile(ctx(), path, sftp::kRead);
  ASSERT_TRUE(h);
  std::atomic<bool> closed{false};
  auto start = std::chrono::steady_clock::now();
  auto r = ch_->readAll(ctx(60s), *h, 0, [&](std::string_view) {
    // exchange returns the previous value, so only the first piece closes the client, even if more
    // pieces are delivered afterwards.
    if (!closed.exchange(true)) client_->Close();
    return Status{};
  });
  EXPECT_FALSE(r);
  // Far below the 60 s deadline given to readAll, so running into that deadline cannot pass for
  // noticing the lost connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ch_->broken());
  EXPECT_FALSE(ch_->call(ctx(5s), [&](uint32_t id) { return sftp::pathPacket(sftp::STAT, id, path); }));
}

}  // namespace
