// Two application processes on one scanner. This process runs the virtual scanner and serves it
// to two peer processes (tests/peer) over sockets; each peer drives the driver through the
// exports, its own driver and its own bus, and names the same device lock. The link serialises
// nothing between the peers, so whatever keeps them apart is the system's lock.
//
// The scanner's side is watched per command: while one peer has the unit reserved (it is
// scanning a sheet), a command from the other is a fault. Every page a peer receives must be one
// of the scanner's own sheets byte for byte (by hash), and no sheet may reach two pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ImageDelivery.h"
#include "sim/PageSource.h"
#include "sim/SimProtocol.h"
#include "sim/VirtualScanner.h"
#include "support/RemoteUsb.h"
#include "support/ScratchFolder.h"
#include "support/TwoProcessPage.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSheets = 60;

// What the scanner saw, command by command, and which peer sent it.
class CommandJournal {
 public:
  void Command(int origin, const uint8_t* block, uint16_t length) {
    if (length != 12) return;  // not a command block
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t opcode = block[0];
    if (holder_ >= 0 && holder_ != origin) {
      char text[96];
      std::snprintf(text, sizeof text, "peer %d sent 0x%02X while peer %d had the unit reserved", origin, opcode,
                    holder_);
      foreign_.push_back(text);
    }
    if (opcode == qx::sim_op::kReserveUnit) holder_ = origin;
    if (opcode == qx::sim_op::kReleaseUnit && holder_ == origin) holder_ = -1;
    if (origins_.empty() || origins_.back() != origin) ++switches_;
    origins_.push_back(origin);
  }
  // A peer whose link broke holds nothing any more: its host is gone.
  void Closed(int origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ == origin) holder_ = -1;
  }
  size_t CommandsFrom(int origin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (int o : origins_) n += o == origin;
    return n;
  }
  std::vector<std::string> Foreign() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
  }
  size_t Switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
  }

 private:
  mutable std::mutex mutex_;
  int holder_ = -1;
  std::vector<int> origins_;
  std::vector<std::string> foreign_;
  size_t switches_ = 0;
};

// A peer process, its control line and the server of its device link.
struct Peer {
  pid_t pid = -1;
  FILE* commands = nullptr;  // to the peer
  FILE* answers = nullptr;   // from the peer
  std::unique_ptr<qxtest::RemoteUsbServer> server;
  bool alive = false;
  bool stalled = false;  // its callback never returns: only a kill ends it

  void Send(const std::string& line) {
    std::fprintf(commands, "%s\n", line.c_str());
    std::fflush(commands);
  }
  std::string Receive() {
    char line[4096];
    if (std::fgets(line, sizeof line, answers) == nullptr) return "<no answer>";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Receive();
  }
};

// An answer "<status> <hash>...", or for a whole job "<status> <stop's status> <hash>...".
struct Reply {
  int32_t status = 1;
  int32_t stop = 1;
  std::vector<uint64_t> hashes;
};

Reply Parse(const std::string& text, bool withStop = false) {
  Reply r;
  std::istringstream in(text);
  if (!(in >> r.status)) r.status = 1;
  if (withStop && !(in >> r.stop)) r.stop = 1;
  uint64_t h;
  while (in >> h) r.hashes.push_back(h);
  return r;
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(lockFolder_.Path().empty());
    ASSERT_EQ(chmod(lockFolder_.Path().c_str(), 0755), 0);
    name_ = "twoprocess" + std::to_string(getpid());
    scanner_ = qx::VirtualScanner::Create();
    scanner_->OnAttach();
    scanner_->SetSheets(kSheets);
    qx::SimPageFormat f;
    f.pixels = qxtest::kTwoProcessPixels;
    f.lines = qxtest::kTwoProcessLines;
    f.bytesPerLine = qxtest::kTwoProcessPixels;
    f.bitsPerPixel = 8;
    for (uint32_t sheet = 0; sheet < kSheets; ++sheet) {
      sheetOfHash_[qxtest::PageHash(qx::SimRawSide(qx::PatternPageSource(), f, sheet, 0))] = sheet;
    }
  }

  void TearDown() override {
    for (Peer& peer : peers_) {
      if (peer.alive && peer.stalled) {
        kill(peer.pid, SIGKILL);
        waitpid(peer.pid, nullptr, 0);
        peer.alive = false;
      }
      if (peer.alive) {
        EXPECT_EQ(peer.Ask("quit"), "0");
        int status = 0;
        waitpid(peer.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer " << peer.pid << " ended with " << status;
      }
      peer.server.reset();
      if (peer.commands) std::fclose(peer.commands);
      if (peer.answers) std::fclose(peer.answers);
    }
  }

  Peer& StartPeer() {
    const int origin = static_cast<int>(peers_.size());
    peers_.emplace_back();
    Peer& peer = peers_.back();
    int device[2], control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, device) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      ADD_FAILURE() << "socketpair";
      return peer;
    }
    // The child's ends are passed on by number and kept open across the exec; every other end
    // closes there.
    const std::array<std::string, 5> args = {QXDRV_PEER_PROGRAM, std::to_string(device[1]),
                                             std::to_string(control[1]), lockFolder_.Path(), name_};
    std::array<char*, 6> argv{};
    for (size_t i = 0; i < args.size(); ++i) argv[i] = const_cast<char*>(args[i].c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      // Only calls that are safe between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fcntl(device[1], F_SETFD, 0) != 0 || fcntl(control[1], F_SETFD, 0) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(device[1]);
    close(control[1]);
    if (pid < 0) {
      ADD_FAILURE() << "fork";
      close(device[0]);
      close(control[0]);
      return peer;
    }
    peer.pid = pid;
    peer.alive = true;
    peer.commands = fdopen(control[0], "w");
    peer.answers = fdopen(dup(control[0]), "r");
    peer.server = std::make_unique<qxtest::RemoteUsbServer>(
        scanner_, device[0],
        [this, origin](const qx::UsbSetup&, const uint8_t* data, uint16_t length) {
          journal_.Command(origin, data, length);
        },
        [this, origin] { journal_.Closed(origin); });
    return peer;
  }

  // The sheet a page's hash belongs to; -1 for a page that is none of the scanner's sheets.
  int SheetOf(uint64_t hash) const {
    auto it = sheetOfHash_.find(hash);
    return it == sheetOfHash_.end() ? -1 : static_cast<int>(it->second);
  }

  // Every page is one of the scanner's sheets, and none came twice.
  void ExpectDistinctSheets(const std::vector<uint64_t>& hashes) {
    std::set<int> seen;
    for (uint64_t h : hashes) {
      const int sheet = SheetOf(h);
      EXPECT_GE(sheet, 0) << "a page that is none of the scanner's sheets";
      if (sheet >= 0) {
        EXPECT_TRUE(seen.insert(sheet).second) << "sheet " << sheet << " reached two pages";
      }
    }
  }

  qxtest::ScratchFolder lockFolder_;
  std::string name_;
  std::shared_ptr<qx::VirtualScanner> scanner_;
  std::map<uint64_t, uint32_t> sheetOfHash_;
  CommandJournal journal_;
  std::vector<Peer> peers_;
};

TEST_F(TwoProcesses, JobsAlternateUnderTheDeviceLock) {
  qxtest::Watchdog dog(120s, "two processes taking turns on one scanner");
  peers_.reserve(2);
  Peer& a = StartPeer();
  Peer& b = StartPeer();
  ASSERT_TRUE(a.alive && b.alive);
  ASSERT_EQ(a.Ask("open"), "0");
  ASSERT_EQ(b.Ask("open"), "0");
  std::vector<uint64_t> pages;

  // A job holds the lock from its start to its stop: the other process's calls that need it
  // give "Driver Busy" at their deadline, and nothing of theirs reaches the scanner meanwhile.
  Reply first = Parse(a.Ask("begin"));
  ASSERT_EQ(first.status, QX_SUCCESS);
  pages.insert(pages.end(), first.hashes.begin(), first.hashes.end());
  EXPECT_EQ(b.Ask("deadline 300"), "0");
  const size_t fromB = journal_.CommandsFrom(1);
  EXPECT_EQ(Parse(b.Ask("status")).status, QX_DRIVER_BUSY);
  EXPECT_EQ(Parse(b.Ask("scan 1")).status, QX_DRIVER_BUSY);
  EXPECT_EQ(journal_.CommandsFrom(1), fromB) << "the waiting process reached the scanner";
  // The feeder still has paper: stopping the batch cancels it.
  EXPECT_EQ(Parse(a.Ask("end")).status, QX_READ_ABORT);
  Reply afterStop = Parse(b.Ask("scan 1"), true);
  EXPECT_EQ(afterStop.status, QX_SUCCESS);
  EXPECT_EQ(afterStop.stop, QX_READ_ABORT);
  pages.insert(pages.end(), afterStop.hashes.begin(), afterStop.hashes.end());

  // Both ask for jobs at the same time, round after round: each waits its turn and scans.
  EXPECT_EQ(b.Ask("deadline 20000"), "0");
  EXPECT_EQ(a.Ask("deadline 20000"), "0");
  const size_t switchesBefore = journal_.Switches();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    a.Send("scan 2");
    b.Send("scan 2");
    for (Peer* peer : {&a, &b}) {
      Reply r = Parse(peer->Receive(), true);
      EXPECT_EQ(r.status, QX_SUCCESS);
      EXPECT_EQ(r.stop, QX_READ_ABORT);
      EXPECT_EQ(r.hashes.size(), 2u);
      pages.insert(pages.end(), r.hashes.begin(), r.hashes.end());
    }
  }
  std::printf("two processes: %zu pages, the scanner changed hands %zu times in the concurrent rounds\n",
              pages.size(), journal_.Switches() - switchesBefore);
  EXPECT_EQ(pages.size(), 2u + 16u);
  ExpectDistinctSheets(pages);
  EXPECT_TRUE(journal_.Foreign().empty()) << journal_.Foreign().front();
}

TEST_F(TwoProcesses, AHolderKilledMidPageLetsTheOtherInAndAResetScansCleanly) {
  qxtest::Watchdog dog(120s, "a process killed while it holds the scanner");
  peers_.reserve(2);
  Peer& a = StartPeer();
  Peer& b = StartPeer();
  ASSERT_TRUE(a.alive && b.alive);
  ASSERT_EQ(a.Ask("open"), "0");
  ASSERT_EQ(b.Ask("open"), "0");

  // The holder stops inside its first page, the scanner in the middle of the sheet.
  a.stalled = true;
  ASSERT_EQ(a.Ask("stall"), "0");
  EXPECT_EQ(b.Ask("deadline 300"), "0");
  EXPECT_EQ(Parse(b.Ask("status")).status, QX_DRIVER_BUSY);

  // The lock goes with its holder: the waiter, with a deadline far longer than the test waits,
  // gets it although nobody released it.
  EXPECT_EQ(b.Ask("deadline 30000"), "0");
  b.Send("status");
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(a.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(a.pid, &status, 0), a.pid);
  a.alive = false;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(Parse(b.Receive()).status, QX_SUCCESS);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
  std::printf("the waiting process had the scanner %lld ms after the holder was killed\n",
              static_cast<long long>(waited.count()));
  EXPECT_LT(waited, 10s);

  // The scanner still holds the dead job's reservation and half-read sheet; after a reset the
  // survivor scans whole sheets after the one that was cut.
  EXPECT_EQ(b.Ask("reset"), "0");
  Reply r = Parse(b.Ask("scan 2"), true);
  EXPECT_EQ(r.status, QX_SUCCESS);
  EXPECT_EQ(r.stop, QX_READ_ABORT);
  ASSERT_EQ(r.hashes.size(), 2u);
  ExpectDistinctSheets(r.hashes);
  EXPECT_GT(SheetOf(r.hashes[0]), 0) << "the cut sheet came again";
  EXPECT_EQ(SheetOf(r.hashes[1]), SheetOf(r.hashes[0]) + 1);
  EXPECT_TRUE(journal_.Foreign().empty()) << journal_.Foreign().front();
}

}  // namespace
