// Version notes, shared memory, text conversion and the main loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/message_loop.h"
#include "platform/shared_memory.h"
#include "platform/text.h"
#include "platform/types.h"
#include "platform/version_info.h"
#include "support/TempRoot.h"

namespace {

TEST(VersionNote, ReadsTheLanguageBlockAndVersionOfOurBinaries) {
  platform::VersionNote note;
  ASSERT_TRUE(platform::ReadVersionNote(std::string(QUORLANE_BIN_DIR) + "/QuorlaneAgent", &note));
  EXPECT_EQ("080904e4", note.language);
  // Three dots make four parts, so a file version has to have the form a.b.c.d.
  EXPECT_EQ(4, std::count(note.fileVersion.begin(), note.fileVersion.end(), '.') + 1) << note.fileVersion;
}

// Three kinds of failure give the same false: a file that is no executable, a missing file and a
// valid executable without the note.
TEST(VersionNote, RefusesFilesWithoutANote) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root.Join("text"), "not an executable");
  platform::VersionNote note;
  EXPECT_FALSE(platform::ReadVersionNote(root.Join("text"), &note));
  EXPECT_FALSE(platform::ReadVersionNote(root.Join("missing"), &note));
  EXPECT_FALSE(platform::ReadVersionNote("/bin/sh", &note)) << "a foreign ELF file has no note";
}

// A log opened by root in a folder another user can name: planted links, hard links and FIFOs are refused,
// and what they point at stays as it was.
TEST(LogFile, PlantedNamesAreRefusedAndOnlyRegularFilesWritten) {
  testsupport::TempRoot root;
  const std::string victim = root.Join("victim");
  ASSERT_TRUE(testsupport::WriteFile(victim, "keep"));
  const std::string link = root.Join("link.log");
  const std::string hard = root.Join("hard.log");
  const std::string fifo = root.Join("fifo.log");
  ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
  // A hard link is a regular file in its own right, so only its link count, 2 here, gives it away.
  ASSERT_EQ(0, ::link(victim.c_str(), hard.c_str()));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  for (const std::string& planted : {link, hard, fifo}) {
    // Both modes are tried because opening without append could empty the victim before anything
    // is written. A FIFO without a reader would block a plain open for writing, so returning at
    // all is part of the check.
    for (bool append : {false, true}) {
      std::FILE* file = platform::OpenLogForWriting(planted, append);
      EXPECT_EQ(nullptr, file) << planted;
      if (file) std::fclose(file);
    }
  }
  EXPECT_EQ("keep", testsupport::ReadFile(victim));

  const std::string log = root.Join("swap.log");
  ASSERT_TRUE(testsupport::WriteFile(log, "old run\n"));
  // The order shows both modes on one file: the first pass discards "old run", the second adds to
  // what the first wrote.
  for (bool append : {false, true}) {
    std::FILE* file = platform::OpenLogForWriting(log, append);
    ASSERT_NE(nullptr, file);
    std::fputs(append ? "second\n" : "first\n", file);
    std::fclose(file);
  }
  EXPECT_EQ("first\nsecond\n", testsupport::ReadFile(log));

  EXPECT_TRUE(platform::IsPrivateFolder(root.Join("")));
  ::chmod(root.Join("").c_str(), 01777);
  // The sticky bit does not make a folder private while everyone can still write to it.
  EXPECT_FALSE(platform::IsPrivateFolder(root.Join("")));
  ::chmod(root.Join("").c_str(), 0700);
  // The mode is back at 0700 by now, so the two refusals below are due to the link and not to the
  // permissions.
  ASSERT_EQ(0, ::symlink(root.path().c_str(), root.Join("folder-link").c_str()));
  EXPECT_FALSE(platform::IsPrivateFolder(root.Join("folder-link")));
  // A trailing slash makes the system follow the link to the real folder, so the check must not be
  // misled by it.
  EXPECT_FALSE(platform::IsPrivateFolder(root.Join("folder-link/")));
}

TEST(SharedMemory, CreatorPublishesAndASecondCreateIsRefused) {
  // Shared memory names are visible to the whole machine; the process id keeps parallel test runs
  // apart.
  const std::string name = "QuorlaneTestShm_" + std::to_string(getpid());
  platform::SharedMemory owner;
  ASSERT_EQ(platform::SharedMemory::Result::Created, owner.Create(name, 64));
  // The text takes 35 bytes with its terminator and fits the 64 bytes asked for.
  std::strcpy(static_cast<char*>(owner.data()), "/var/lib/Coravel/AG 2026-12-15.lgf");
  platform::SharedMemory again;
  EXPECT_EQ(platform::SharedMemory::Result::AlreadyExists, again.Create(name, 64));
  platform::SharedMemory reader;
  ASSERT_EQ(platform::SharedMemory::Result::Opened, reader.OpenReadOnly(name));
  // The text is still there after the refused second create, which must not clear or resize the
  // existing block.
  EXPECT_STREQ("/var/lib/Coravel/AG 2026-12-15.lgf", static_cast<const char*>(reader.data()));
  // Closing the owner removes the name even while a reader has the block open, so a new open
  // fails.
  owner.Close();
  platform::SharedMemory gone;
  EXPECT_EQ(platform::SharedMemory::Result::Failed, gone.OpenReadOnly(name));
}

TEST(Text, Utf16RoundTripAndCaseFolding) {
  const std::string samples[] = {"", "plain", "Caf\xC3\xA9", "\xF0\x9F\x98\x80 emoji", "\xE6\x97\xA5\xE6\x9C\xAC"};
  for (const auto& s : samples) EXPECT_EQ(s, platform::Utf16ToUtf8(platform::Utf8ToUtf16(s)));
  // The character lies above U+FFFF, so its four UTF-8 bytes become two UTF-16 units.
  EXPECT_EQ(2u, platform::Utf8ToUtf16("\xF0\x9F\x98\x80").size()) << "a surrogate pair";
  EXPECT_EQ(u"\uFFFD", platform::Utf8ToUtf16("\xC3")) << "a cut sequence becomes the replacement character";
  EXPECT_TRUE(platform::EqualsNoCase("TrayAppQuiet", "trayappquiet"));
  EXPECT_FALSE(platform::EqualsNoCase("trayapp", "trayapp "));
}

// A text with n separators gives n + 1 pieces: "a,,b," has three and gives four, the last one
// empty.
TEST(Text, SplitKeepsEmptyPieces) {
  const struct {
    std::string text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Split(c.text, ','), c.pieces) << c.text;
  EXPECT_EQ(platform::Split(std::u16string_view(u"x|y"), u'|'), (std::vector<std::u16string_view>{u"x", u"y"}));
}

// A nonzero code is placed in the low 16 bits under 0x80070000: 1630 is 0x65E and gives
// 0x8007065E. Zero stays success, and a value that already has the failure form is not wrapped
// again.
TEST(HResult, Win32CodesTakeTheFailureForm) {
  EXPECT_EQ(static_cast<HRESULT>(0x80070005u), HResultFromWin32(5));
  EXPECT_EQ(static_cast<HRESULT>(0x8007065Eu), HResultFromWin32(1630));
  EXPECT_EQ(static_cast<HRESULT>(0x80072745u), HResultFromWin32(10053));
  EXPECT_EQ(0, HResultFromWin32(0));
  EXPECT_EQ(E_FAIL, HResultFromWin32(E_FAIL)) << "an HRESULT passes unchanged";
}

TEST(MessageLoop, RunsPostedTasksTimersAndSignalsOnItsThread) {
  platform::MessageLoop loop;
  std::string trace;
  // The watch has to be in place before the signal is raised, since the default action of SIGUSR1
  // ends the process. The number given to PostQuit becomes the result of Run.
  ASSERT_TRUE(loop.WatchSignals({SIGUSR1}, [&](int sig) {
    trace += "S";
    EXPECT_EQ(SIGUSR1, sig);
    loop.PostQuit(7);
  }));
  // Posted before Run, this waits in the queue and runs first, as the timer is not due for another
  // 5 ms.
  loop.Post([&] { trace += "P"; });
  int repeats = 0;
  int timer = loop.SetTimer(5, [&] {
    trace += "T";
    // The third tick raises the signal, and its handler ends the loop before a fourth tick, hence
    // exactly three T in the trace.
    if (++repeats == 3) raise(SIGUSR1);
  }, true);
  EXPECT_EQ(7, loop.Run());
  loop.KillTimer(timer);
  EXPECT_EQ("PTTTS", trace);
}

}  // namespace
