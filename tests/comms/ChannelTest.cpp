// The service-tray channel between ends in one process (and a foreign
// process for the peer checks): every word both ways, the size limit,
// malformed messages, several clients at once, refused peers that cannot
// jam the socket, and the quit rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/seqpacket_socket.h"
#include "platform/text.h"
#include "support/LogCapture.h"
#include "support/TempRoot.h"

namespace {

using Received = std::pair<std::u16string, std::u16string>;

// Records every (word, argument) it is handed; optional reaction per word.
class Recorder : public CServiceCommsNotify {
 public:
  void OnServiceCommand(std::u16string word, std::u16string argument) override {
    // The reaction runs before the message is recorded and outside lock_, so it may send or post
    // freely, and once WaitFor counts a message its reaction has already returned. It has to come
    // before word is moved from below.
    if (react) react(word);
    std::lock_guard<std::mutex> hold(lock_);
    got_.emplace_back(std::move(word), std::move(argument));
    changed_.notify_all();
  }
  // Waits until `count` messages arrived (bounded).
  bool WaitFor(std::size_t count, int timeoutMs = 10000) {
    // The count is the total since construction, and messages that came before the call are
    // included: after WaitFor(1), WaitFor(2) needs just one more. A time-out returns false.
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return got_.size() >= count; });
  }
  // Hands out a copy made under the lock, so a test can compare it while the delivery thread goes
  // on appending.
  std::vector<Received> Got() {
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
  }
  // Not guarded by lock_, so it is set before the first message that should trigger it is sent.
  std::function<void(const std::u16string&)> react;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Received> got_;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.SetWriteDelayMs(5);
    service_.Subscribe(&serviceSide_);
    // A fatal failure here makes gtest skip the test body, so no test runs without a listening
    // service.
    ASSERT_TRUE(service_.CreateServer());
  }

  // A tray end, connected.
  std::unique_ptr<CServiceComms> Tray(Recorder* receiver) {
    // The receiver is subscribed before the connection is made, so an early message cannot slip
    // past it. It must outlive the returned tray. A failed connect is only an EXPECT because
    // ASSERT needs a function returning void; the tray is returned either way.
    auto tray = std::make_unique<CServiceComms>();
    tray->SetWriteDelayMs(5);
    tray->SetConnectPauseMs(20);
    tray->Subscribe(receiver);
    EXPECT_TRUE(tray->ConnectClient());
    return tray;
  }
  bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (done()) return true;
      platform::SleepMs(10);
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return done();
  }
  std::string Log() { return log_.Text(); }

  // The order of these members matters. They are destroyed from the bottom up, so service_ goes
  // first, while the recorder subscribed to it, the log capture and the temporary folder still
  // exist.
  testsupport::TempRoot root_;
  testsupport::LogCapture log_;
  Recorder serviceSide_;
  CServiceComms service_;
};

TEST_F(ChannelTest, EveryWordCrossesInOrderWithItsArgument) {
  Recorder traySide;
  auto tray = Tray(&traySide);
  // The tray's connect can return before the service has taken the client in, and a service
  // without a client fails its sends. Tests that send from the service wait for this first.
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));

  const std::vector<Received> toService = {
      {msg::kAgentPaused, u"65535"}, {msg::kAgentUnpaused, u""}, {msg::kCancelTest, u""},
      {msg::kTestNow, u""},          {msg::kCheckSwVer, u""},    {msg::kBalloonClicked, u"http://x/a b"},
  };
  // The arguments are chosen for what could be damaged on the way: a non-ASCII letter, bars, a
  // double blank, and a character that takes two UTF-16 units. The checks below pick rows 2 and 6
  // by index, so a new row goes after them.
  const std::vector<Received> toTray = {
      {msg::kInitiateTests, u""},
      {msg::kShowBalloon, u"30|1|Connected to Ü ISP|http://127.0.0.1/help"},
      {msg::kShowBalloon, u"10|3|No URL here"},
      {msg::kShowMsg, u"64|Hello"},
      {msg::kBrowseTo, u"http://127.0.0.1/"},
      {msg::kStartingTest, u""},
      {msg::kRegisterTest, u"Test.Speed.1 Line speed  (TCP)"},
      {msg::kRunningTest, u""},
      {msg::kDisableTestNow, u""},
      {msg::kPerformingTest, u"Test.Speed.1"},
      {msg::kTestStatus, u"Testing server 2 of 3"},
      {msg::kFinishedTest, u""},
      {msg::kEnableTestNow, u""},
      {msg::kTestError, u"Tests could not run"},
      {msg::kAgentInactive, u""},
      {msg::kAgentActive, u"manual"},
      {msg::kSvcPoll, u""},
      {msg::kPersistentCommsFailure, u"\U0001F600"},
  };
  // Compose joins word and argument into one text and the receiving end splits it again, so the
  // comparison with the tables covers both halves.
  for (const auto& [word, argument] : toService) EXPECT_TRUE(tray->Send(msg::Compose(word, argument)));
  for (const auto& [word, argument] : toTray) EXPECT_TRUE(service_.Send(msg::Compose(word, argument)));

  ASSERT_TRUE(serviceSide_.WaitFor(toService.size()));
  ASSERT_TRUE(traySide.WaitFor(toTray.size()));
  EXPECT_EQ(serviceSide_.Got(), toService);
  EXPECT_EQ(traySide.Got(), toTray);

  std::u16string key, text;
  // Row 6 carries "Test.Speed.1 Line speed  (TCP)"; the split must leave the double blank in the
  // text alone.
  msg::SplitRegisterTest(traySide.Got()[6].second, &key, &text);
  EXPECT_EQ(key, u"Test.Speed.1");
  EXPECT_EQ(text, u"Line speed  (TCP)") << "only the first blank separates";
  // A balloon without a URL gives three fields, not a fourth empty one.
  EXPECT_EQ(msg::BarFields(traySide.Got()[2].second), (std::vector<std::u16string>{u"10", u"3", u"No URL here"}));
  EXPECT_EQ(msg::ShowBalloon(30, msg::kIconInformation, u"Hi", u"http://h"), u"SHOW_BALLOON 30|1|Hi|http://h");
}

TEST_F(ChannelTest, MessagesUpTo2048BytesPassAndMalformedOnesAreDroppedAndLogged) {
  Recorder traySide;
  auto tray = Tray(&traySide);
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));

  // 1023 units of 2 bytes are 2046, plus 2 for the terminator. One more unit makes 2050. The text
  // has no blank, so it arrives whole as the word.
  const std::u16string longest(1023, u'x');  // 2048 bytes with its terminator
  EXPECT_TRUE(service_.Send(longest));
  EXPECT_FALSE(service_.Send(longest + u"x")) << "2050 bytes cannot be sent";
  ASSERT_TRUE(traySide.WaitFor(1));
  EXPECT_EQ(traySide.Got()[0].first, longest);

  // A writer of raw bytes on a connection of its own. Every problem gets its line here.
  service_.SetNoteIntervalMs(0);
  // The counter is compared before and after rather than with zero, since it may already hold a
  // value.
  long errorsBefore = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsBefore);
  int error = 0;
  // Goes round CServiceComms, so the service gets the bytes exactly as they are written here.
  auto raw = platform::SeqPacketSocket::Connect(service_.SocketPath(), &error);
  ASSERT_TRUE(raw.Valid()) << error;
  // 3000 bytes plus a two-byte terminator: even in length and properly ended, so the size is its
  // only fault.
  const std::string tooLong = std::string(3000, 'a') + std::string(2, '\0');
  // The bytes are UTF-16 with the low byte first, so "A\0" is one unit. The lengths are given
  // because a plain literal would end at its first zero byte. The literal with \xD8 is split so
  // that the A after it is not read as a further hex digit.
  const std::vector<std::string> malformed = {
      tooLong,
      std::string("A\0B\0\0", 5),                     // odd length
      std::string("A\0B\0", 4),                       // no terminator
      std::string("\x00\xD8" "A\0\0\0", 6),           // lone high surrogate
      std::string("\x00\xDC\0\0", 4),                 // lone low surrogate
      std::string("\0\0", 2),                         // empty text: never queued
      std::string(),                                  // no bytes at all: no hang-up either
  };
  for (const std::string& bytes : malformed) ASSERT_TRUE(raw.Send(bytes.data(), bytes.size(), &error)) << error;
  // Sent last on the same connection. Messages keep their order there, so its arrival also proves
  // that the bad ones before it have been dealt with.
  const std::string good = CNamedPipe::Encode(u"TEST_NOW");
  ASSERT_TRUE(raw.Send(good.data(), good.size(), &error));

  ASSERT_TRUE(serviceSide_.WaitFor(1)) << "the connection outlived every bad message";
  // A message that must not arrive cannot be waited for, so this leaves time for a wrongly
  // accepted one to show up.
  platform::SleepMs(300);
  EXPECT_EQ(serviceSide_.Got(), (std::vector<Received>{{u"TEST_NOW", u""}}));
  const std::string log = Log();
  for (const char* reason : {"more than 2048", "odd length", "no terminator", "broken UTF-16", "empty pipe message"})
    EXPECT_NE(log.find(reason), std::string::npos) << reason;
  long errorsAfter = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsAfter);
  EXPECT_EQ(errorsAfter, errorsBefore) << "a peer's bad message is no failure of the agent";
}

TEST_F(ChannelTest, SeveralClientsAtOnceHearBroadcastsAndOnlyTheAskerGetsTheAnswer) {
  Recorder first, second, sender;
  // The service answers a question to the asker alone.
  serviceSide_.react = [&](const std::u16string& word) {
    // SendReply names no client: the answer goes to the sender of the message being handed over,
    // so it is called from inside the handler.
    if (word == u"GET_CONNECTION_DETAILS") service_.SendReply(u"CONNECTION_DETAILS isp=x");
  };
  auto trayOne = Tray(&first);
  auto trayTwo = Tray(&second);
  // Both trays must be counted before the broadcast, or one of them could miss it.
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientCount() == 2; }));
  // A one-shot client (quorlane-send) gets in while both trays are connected.
  {
    auto send = Tray(&sender);
    EXPECT_TRUE(send->Send(u"TEST_NOW"));
    // Waits inside the block, because the client's connection ends with the block.
    ASSERT_TRUE(serviceSide_.WaitFor(1));
  }
  EXPECT_TRUE(trayTwo->Send(u"GET_CONNECTION_DETAILS"));
  // The answer is awaited before the broadcast goes out, which fixes the order expected of the
  // second tray.
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_TRUE(service_.Send(u"STARTING_TEST"));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(2));
  platform::SleepMs(200);
  EXPECT_EQ(first.Got(), (std::vector<Received>{{u"STARTING_TEST", u""}})) << "the answer went to the asker only";
  EXPECT_EQ(second.Got(), (std::vector<Received>{{u"CONNECTION_DETAILS", u"isp=x"}, {u"STARTING_TEST", u""}}));
  EXPECT_TRUE(sender.Got().empty());

  trayOne.reset();  // one tray ends; the other keeps its connection
  // The service notices the hang-up on its own time, so the count is polled.
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientCount() == 1; }));
  EXPECT_TRUE(service_.Send(u"FINISHED_TEST"));
  ASSERT_TRUE(second.WaitFor(3));
  EXPECT_EQ(second.Got()[2].first, u"FINISHED_TEST");
}

TEST_F(ChannelTest, IdleEndsSleepUntilAMessageArrives) {
  Recorder traySide;
  auto tray = Tray(&traySide);
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));
  // Lets the wake-ups caused by connecting pass, so that they are not counted as idle ones.
  platform::SleepMs(200);
  // Every wake-up of a thread of this process is a voluntary context switch.
  auto switches = [] {
    long total = 0;
    // Linux lists one folder per thread here, so the sum covers the whole process, this thread
    // included.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream status(task.path() / "status");
      std::string line;
      // The match must be at the start of the line, because the "nonvoluntary_ctxt_switches:" line
      // contains the same words. The label is 24 characters long, and stol skips the tab behind
      // it.
      while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    return total;
  };
  const long before = switches();
  platform::SleepMs(1000);
  const long woken = switches() - before;
  // This thread's own one-second sleep is among the switches, so the limit leaves about two for
  // the rest. A single thread polling every 100 ms would add about ten.
  EXPECT_LE(woken, 3) << "the four channel threads woke " << woken << " times in an idle second";
  EXPECT_TRUE(service_.Send(u"SVC_POLL"));
  ASSERT_TRUE(traySide.WaitFor(1)) << "and still wake for a message";
}

// Runs `body` in a child process as user nobody (no session on this machine); its exit code.
int AsNobody(const std::function<int()>& body) {
  const uid_t nobody = 65534;
  // The child has only the calling thread. The service's threads stay in the parent and answer the
  // child from there as they would any other process.
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // _exit leaves without running the exit handlers and static destructors copied from the
    // parent. Code 10 is kept for a failure here, so bodies use other numbers.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal has no exit code and gives -1 too.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ChannelTest, TheSocketIsReachableButAForeignUserWithoutASessionIsDroppedAtOnce) {
  struct stat info {};
  ASSERT_EQ(::stat(service_.SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask strips the file type and keeps the permission bits. With 0666 anyone may connect, so
  // turning a user away is left to the service.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat(platform::paths::RunFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "only the service creates or replaces the socket";

  // The checks above hold for any user; from here on the test must be able to change its user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Nobody has to be able to pass through the temporary folders, otherwise the connect would fail
  // on the path and never reach the service's check.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ::chmod((root_.path() + "/run").c_str(), 0755);
  const std::string path = service_.SocketPath();
  const int code = AsNobody([&] {
    int error = 0;
    auto connection = platform::SeqPacketSocket::Connect(path, &error);
    // The codes tell the failures apart: 11 no connection, 12 something other than a close, 13 a
    // close that came too late.
    if (!connection.Valid()) return 11;
    char buffer[64];
    bool truncated = false;
    // Dropped without a message, long before any time-out of the service.
    const std::uint64_t start = platform::MonotonicMs();
    // The connect succeeds even for a refused user, because the kernel completes it before the
    // service looks at the peer. The refusal only shows as a closed connection.
    const long n = connection.Receive(buffer, sizeof buffer, 10000, &truncated, &error);
    if (n != platform::SeqPacketSocket::kClosed) return 12;
    return platform::MonotonicMs() - start < 2000 ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(Log().find("Refused a client of user 65534"), std::string::npos) << Log();
  EXPECT_FALSE(service_.ClientConnected());

  Recorder traySide;  // root still gets in afterwards
  auto tray = Tray(&traySide);
  EXPECT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));
}

TEST_F(ChannelTest, ALegitimateClientGetsThroughWhileAUserWithoutASessionJamsTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ::chmod((root_.path() + "/run").c_str(), 0755);
  long errorsBefore = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsBefore);
  const std::string path = service_.SocketPath();

  // Written by the jammer's thread and read by the test's.
  std::atomic<bool> jamming{true};
  std::atomic<int> jamResult{0};
  // The jammer: connections opened as fast as it can, half of them kept open, for three seconds.
  std::thread jammer([&] {
    // The thread blocks here until the child ends, which leaves the test thread free to act as the
    // legitimate client.
    const int code = AsNobody([&] {
      std::vector<platform::SeqPacketSocket> held;
      int opened = 0;
      for (const std::uint64_t start = platform::MonotonicMs(); platform::MonotonicMs() - start < 3000;) {
        int error = 0;
        auto connection = platform::SeqPacketSocket::Connect(path, &error);
        if (connection.Valid()) ++opened;
        // A connection moved into held stays open until the child exits; one not moved closes at
        // the end of the pass. The cap keeps the child from piling up open descriptors without
        // end.
        if (opened % 2 == 0 && held.size() < 500) held.push_back(std::move(connection));
      }
      return opened >= 100 ? 0 : 20;  // it really did try
    });
    jamResult = code;
    jamming = false;
  });
  platform::SleepMs(300);  // the jam is on
  Recorder traySide;
  std::vector<Received> sent;
  {
    auto tray = Tray(&traySide);
    for (int i = 0; i < 8 && tray; ++i) {
      const std::u16string text = u"AGENT_PAUSED " + platform::Utf8ToUtf16(std::to_string(i + 1));
      // "AGENT_PAUSED " is 13 characters, so "AGENT_PAUSED 3" leaves "3". Only successful sends
      // are noted, and the size check below demands that all eight were.
      if (tray->Send(text)) sent.emplace_back(u"AGENT_PAUSED", text.substr(13));
    }
    EXPECT_TRUE(jamming) << "the sends were done while the jam went on";
    // Waits while the tray is still connected; it closes at the end of this block.
    EXPECT_TRUE(serviceSide_.WaitFor(8, 3000));
  }
  // Up to here the checks are EXPECTs: an ASSERT would return with the thread still joinable, and
  // its destructor would end the whole program.
  jammer.join();
  EXPECT_EQ(jamResult.load(), 0) << "the jammer could not connect (or was not as fast as meant)";
  EXPECT_EQ(sent.size(), 8u);
  EXPECT_EQ(serviceSide_.Got(), sent);
  long errorsAfter = 0;
  Settings().GetLong("CriticalLoggedFailures", &errorsAfter);
  EXPECT_EQ(errorsAfter, errorsBefore) << "refused peers are no failures of the agent";
  // One line for the flood within its minute: the next line will carry the count.
  const std::string log = Log();
  // Counts the places where the text occurs, each search starting one character behind the last
  // hit.
  std::size_t lines = 0;
  for (std::size_t at = log.find("Refused a client of user 65534"); at != std::string::npos;
       at = log.find("Refused a client of user 65534", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log.substr(0, 2000);
}

TEST_F(ChannelTest, RefusalNotesCarryTheCountOfTheMinuteBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ::chmod((root_.path() + "/run").c_str(), 0755);
  // Shortens the minute so the test can outlast it. The ten knocks have to fit into these 1500 ms.
  service_.SetNoteIntervalMs(1500);
  const std::string path = service_.SocketPath();
  auto knock = [&](int times) {
    return AsNobody([&] {
      for (int i = 0; i < times; ++i) {
        int error = 0;
        auto connection = platform::SeqPacketSocket::Connect(path, &error);
        // A drop reads as 0; a message, an error or five seconds of silence gives code 30.
        char buffer[8];
        bool truncated = false;
        // Waits for the drop, so the service has seen each one.
        if (!connection.Valid() || connection.Receive(buffer, sizeof buffer, 5000, &truncated, &error) != 0) return 30;
      }
      return 0;
    });
  };
  ASSERT_EQ(knock(10), 0);
  // Past the interval, so the next refusal gets a line of its own. The first of the ten was logged
  // and the other nine only counted, which is the 9 in the second line.
  platform::SleepMs(1600);
  ASSERT_EQ(knock(1), 0);
  const std::string log = Log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("Refused a client of user 65534"); at != std::string::npos;
       at = log.find("Refused a client of user 65534", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("(and 9 more from this user in the last minute)"), std::string::npos) << log;
}

TEST_F(ChannelTest, TheTrayIsToldQuitWhenTheServiceEnds) {
  Recorder traySide;
  auto tray = Tray(&traySide);
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));
  EXPECT_FALSE(tray->Delivering() == false);

  service_.Close();  // the service stops: its sockets go away
  ASSERT_TRUE(traySide.WaitFor(1));
  EXPECT_EQ(traySide.Got(), (std::vector<Received>{{u"QUIT", u""}})) << "nobody sent it";
  // Polled, because delivery ends on another thread, a moment after the quit word has been handed
  // over.
  EXPECT_TRUE(WaitUntil([&] { return !tray->Delivering(); })) << "the tray end stops after the quit word";
}

TEST_F(ChannelTest, QuitFromTheTrayClosesItsEndAndStopsTheService) {
  Recorder traySide;
  auto tray = Tray(&traySide);
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));

  EXPECT_TRUE(tray->Send(u"CANCEL_TEST"));
  EXPECT_TRUE(tray->Send(u"QUIT"));
  // Writing QUIT closes the sender's own end at once, so this fails without any answer from the
  // service.
  EXPECT_FALSE(tray->Send(u"TEST_NOW")) << "the tray's end closed after writing the quit word";
  ASSERT_TRUE(serviceSide_.WaitFor(2));
  EXPECT_EQ(serviceSide_.Got(), (std::vector<Received>{{u"CANCEL_TEST", u""}, {u"QUIT", u""}}));
  // Here QUIT arrived as a real message, and it stops delivery at the receiving end as well.
  EXPECT_TRUE(WaitUntil([&] { return !service_.Delivering(); }));
  EXPECT_TRUE(traySide.Got().empty()) << "a tray that closed its own end is not told QUIT";
}

TEST_F(ChannelTest, DeliveryPassesWithLocalPostsAndTheQuitWord) {
  Recorder traySide, secondReceiver;
  auto tray = Tray(&traySide);
  tray->Subscribe(&secondReceiver);
  // A receiver that queues more while it is being handed a message.
  traySide.react = [&](const std::u16string& word) {
    // A post from inside a handler must queue, not deliver at once. The recorder stores a word
    // only after its reaction, so an immediate delivery would put AGENT_ACTIVE before
    // STARTING_TEST.
    if (word == u"STARTING_TEST") tray->PostLocal(u"AGENT_ACTIVE manual");
    if (word == u"FINISHED_TEST") {
      tray->PostLocal(u"QUIT");
      tray->PostLocal(u"SHOW_BALLOON 30|1|dropped");
    }
  };
  ASSERT_TRUE(WaitUntil([&] { return service_.ClientConnected(); }));

  EXPECT_TRUE(service_.Send(u"STARTING_TEST"));
  // Waits for the broadcast and the local post, or FINISHED_TEST could overtake AGENT_ACTIVE.
  ASSERT_TRUE(traySide.WaitFor(2));
  EXPECT_TRUE(service_.Send(u"FINISHED_TEST"));
  ASSERT_TRUE(traySide.WaitFor(4));
  // The first receiver is served before the second, so its four messages do not prove that the
  // second has the quit word yet. The end of delivery does.
  EXPECT_TRUE(WaitUntil([&] { return !tray->Delivering(); }));
  platform::SleepMs(300);

  const std::vector<Received> expected = {
      {u"STARTING_TEST", u""}, {u"AGENT_ACTIVE", u"manual"}, {u"FINISHED_TEST", u""}, {u"QUIT", u""}};
  // The balloon posted behind the quit word is dropped.
  EXPECT_EQ(traySide.Got(), expected);
  EXPECT_EQ(secondReceiver.Got(), expected) << "every receiver, in subscription order";
}

TEST(ChannelWire, DecodeTakesTheTextUpToTheFirstZeroUnit) {
  struct Case {
    std::string bytes;
    bool ok;
    std::u16string text;
  };
  // Units are stored low byte first: 3D D8 00 DE is the pair D83D DE00, one character. A lone
  // terminator decodes to an empty text and succeeds, while no bytes at all fail.
  const Case cases[] = {
      {CNamedPipe::Encode(u"QUIT"), true, u"QUIT"},
      {std::string("A\0\0\0B\0\0\0", 8), true, u"A"},
      {std::string("\x3D\xD8\x00\xDE\0\0", 6), true, u"\U0001F600"},
      {std::string("\0\0", 2), true, u""},
      {std::string("", 0), false, u""},
      {std::string("A\0", 2), false, u""},
      {std::string("A\0\0", 3), false, u""},
      {std::string("\x00\xDC\0\0", 4), false, u""},
  };
  for (const Case& c : cases) {
    std::u16string text;
    std::string problem;
    EXPECT_EQ(CNamedPipe::Decode(c.bytes.data(), c.bytes.size(), &text, &problem), c.ok) << problem;
    // A failed decode must leave the text empty, with no part of the message in it.
    EXPECT_EQ(text, c.text);
  }
}

TEST(ChannelWithoutPeer, WritesFailAndLocalPostsStillReachReceivers) {
  testsupport::TempRoot root;
  CServiceComms server;
  Recorder receiver;
  server.Subscribe(&receiver);
  server.PostLocal(u"AGENT_INACTIVE manual");  // no end open: handed over at once
  // No waiting: without an open end the post is delivered on the calling thread before it returns.
  EXPECT_EQ(receiver.Got(), (std::vector<Received>{{u"AGENT_INACTIVE", u"manual"}}));
  ASSERT_TRUE(server.CreateServer());
  server.SetWriteDelayMs(5);
  EXPECT_FALSE(server.Send(u"SVC_POLL")) << "no client connected";
  server.PostLocal(u"TEST_NOW");
  // With the server open the post goes through the delivery thread, so it has to be waited for.
  // The 2 includes the message from before.
  ASSERT_TRUE(receiver.WaitFor(2));
  server.Unsubscribe(&receiver);
  server.PostLocal(u"TEST_NOW");
  platform::SleepMs(300);
  EXPECT_EQ(receiver.Got().size(), 2u);
}

TEST(ChannelWithoutPeer, AReceiverThatThrowsLeavesTheOthersAndTheDeliveryServing) {
  testsupport::TempRoot root;
  testsupport::LogCapture log;
  // Subscribed ahead of the recorder, so an exception that cut the round short would leave the
  // recorder without the message.
  class Thrower : public CServiceCommsNotify {
   public:
    void OnServiceCommand(std::u16string, std::u16string) override { throw std::runtime_error("no threads left"); }
  } thrower;
  CServiceComms server;
  Recorder after;
  server.Subscribe(&thrower);
  server.Subscribe(&after);
  server.PostLocal(u"TEST_NOW");  // on this thread: nothing escapes to the caller
  ASSERT_TRUE(server.CreateServer());
  server.PostLocal(u"TEST_NOW");  // on the delivery thread, which goes on
  server.PostLocal(u"CANCEL_TEST");
  // One message handed over on this thread and two on the delivery thread, where the second shows
  // that the first exception did not end it.
  ASSERT_TRUE(after.WaitFor(3));
  EXPECT_EQ(after.Got(), (std::vector<Received>{{u"TEST_NOW", u""}, {u"TEST_NOW", u""}, {u"CANCEL_TEST", u""}}));
  EXPECT_NE(log.Text().find("no threads left"), std::string::npos);
}

}  // namespace
