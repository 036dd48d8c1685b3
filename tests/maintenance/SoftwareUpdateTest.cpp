// Software update against the lab update service: which files are fetched,
// which are copied as current, what is refused, and what reaches the swap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "ConfigFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/maintenance/CodeSignature.h"
#include "agent/maintenance/InstallSoftwareUpdate.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process_control.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
using maintenancetest::ConfigFixture;
using testsupport::ReadFile;

// The build passes the folder of its binaries as a macro. Both probes and the signing tool come
// from there, so the tests need those targets built first.
const std::string kBin = QUORLANE_BIN_DIR;
const std::string kProbeOld = kBin + "/update_probe_a";  // 2.1.0.9
const std::string kProbeNew = kBin + "/update_probe_b";  // 2.1.0.14

// Every test gets its own program folder, a fresh publisher key pair and a lab folder to serve
// from. The updater is built on a loaded configuration and the swap launcher is replaced by a
// recorder. A test installs files with Install, serves them with Serve and ServeDescription, then
// calls Run and looks at the folder "new", the log and the failure counter.
class SoftwareUpdateTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // code below would go on with a root or lab that was never set up.
    if (HasFatalFailure()) return;
    program = root.Join("opt/quorlane/");
    fs::create_directories(program);
    fs::create_directories(lab->DataFolder() + "/update");
    privateKey = root.Join("keys/publisher.key");
    fs::create_directories(root.Join("keys"));
    // The private key stays with the test, while the public half is written to the path where the
    // code under test looks for it. That is what makes signatures made with privateKey verify.
    auto made = testsupport::Run({kBin + "/quorlane-sign", "keygen", privateKey, codesignature::PublisherKeyPath()});
    ASSERT_EQ(0, made.exitCode) << made.err;

    ASSERT_TRUE(testsupport::WriteFile(CUpdater::ConfigFilePath(), ConfigText("x")));
    updater = std::make_unique<CUpdater>(program + "QuorlaneAgent");
    ASSERT_EQ(S_OK, updater->LoadConfiguration());
    update = std::make_unique<CSoftwareUpdate>(updater.get());
    // Nothing is started: the command line is recorded and success reported. Tests of a failing
    // start, or of the real swap, use another launcher or another object.
    update->SetLauncher([this](const std::vector<std::string>& argv, std::uint32_t*) {
      launched.push_back(argv);
      return true;
    });
    // The counter starts at 3 so that both outcomes show: a good run resets it to 0, a failed one
    // raises it to 4. From 0 a reset could not be told from no change.
    Settings().SetLong("CriticalSWUpdateFailures", 3, true);
  }

  void Install(const std::string& name, const std::string& source) {
    // Tests install the same name more than once, and without overwrite_existing copy_file throws
    // when the target exists.
    fs::copy_file(source, program + name, fs::copy_options::overwrite_existing);
  }
  std::string Served(const std::string& name) const { return lab->DataFolder() + "/update/" + name; }
  // Serves a file under `name`, signed with the publisher key unless told otherwise.
  void Serve(const std::string& name, const std::string& source, bool sign = true) {
    // The copy is signed in place, so its signature lies beside it as name.sig. With sign false a
    // .sig from an earlier call stays where it is.
    fs::copy_file(source, Served(name), fs::copy_options::overwrite_existing);
    if (!sign) return;
    auto signedFile = testsupport::Run({kBin + "/quorlane-sign", "sign", privateKey, Served(name)});
    // A fatal failure here ends only this helper; the test that called it runs on.
    ASSERT_EQ(0, signedFile.exitCode) << signedFile.err;
  }
  // The description as the publisher makes it: written, then signed with the publisher key.
  void ServeDescription(const std::string& text, bool sign = true) {
    ASSERT_TRUE(testsupport::WriteFile(Served("update.ini"), text));
    // The signature of the previous description must go, or an "unsigned" one would be served with
    // a leftover .sig. Removing a file that is not there is no error.
    fs::remove(Served("update.ini.sig"));
    if (!sign) return;
    auto signedFile = testsupport::Run({kBin + "/quorlane-sign", "sign", privateKey, Served("update.ini")});
    ASSERT_EQ(0, signedFile.exitCode) << signedFile.err;
  }
  // An entry's value: the version, then the size and SHA-256 of `file` (by the system's own tool).
  static std::string Pinned(const std::string& version, const std::string& file) {
    auto sum = testsupport::Run({"sha256sum", file});
    EXPECT_EQ(0, sum.exitCode) << sum.err;
    return version + ", " + std::to_string(fs::file_size(file)) + ", " + sum.out.substr(0, 64);
  }
  std::set<std::string> NewFolder() const {
    std::set<std::string> names;
    // A missing folder and an empty one both give the empty set, so a test that expects no names
    // accepts either.
    if (!fs::exists(program + "new")) return names;
    for (const auto& entry : fs::directory_iterator(program + "new")) names.insert(entry.path().filename());
    return names;
  }
  int Run(bool* stop = nullptr) {
    // The run gets a flag that starts false, so a true afterwards was set by the run itself.
    // Whatever the caller had in its own variable is overwritten.
    bool flag = false;
    int result = update->InstallSoftwareUpdate(&flag);
    if (stop) *stop = flag;
    return result;
  }
  long FileRequests(const std::string& name) {
    long count = 0;
    const std::string json = lab->Control("/lab/requests?path=/update");
    // The "&" after the name keeps "probe" from also counting requests for "probe.sig". It relies
    // on another query parameter following the file name. Stepping at by one moves the search past
    // the match just found.
    for (std::size_t at = 0; (at = json.find("filename=" + name + "&", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  std::string program;
  std::string privateKey;
  // Holds a plain pointer to the updater, which the base fixture owns. Members of this class are
  // destroyed before those of its base, so the updater outlives it.
  std::unique_ptr<CSoftwareUpdate> update;
  // One argument list for each start of the swap, in order. Tests that run several cases clear it
  // between them.
  std::vector<std::vector<std::string>> launched;
};

TEST(SoftwareUpdateRules, VersionsCompareAsFourUnsignedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"2.1.0.14", "2.1.0.9", 1}, {"2.1.0.9", "2.1.0.14", -1}, {"1.2", "1.2.0.0", 0},
               {"0.0.0.0", "0.0.0.1", -1}, {"3.0.0.0", "2.99.99.99", 1}, {"1.2.3.4.5", "1.2.3.4", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.order, CSoftwareUpdate::CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(SoftwareUpdateRules, PlainFileNames) {
  // A leading dot is allowed; only two dots in a row make a name unacceptable.
  for (const char* name : {"QuorlaneAgent", "libLineGauge.so", "Resource_ES.so", ".hidden"})
    EXPECT_TRUE(CSoftwareUpdate::IsPlainFileName(name)) << name;
  // Backslash and colon are refused although Linux allows them in file names. Two dots are refused
  // even inside a name, as in "x..y", and so is the empty name.
  for (const char* name : {"../x", "/etc/passwd", "a\\b", "c:d", "x..y", ""})
    EXPECT_FALSE(CSoftwareUpdate::IsPlainFileName(name)) << name;
}

TEST_F(SoftwareUpdateTest, NothingToUpdateLeavesOnlyTheDescriptionsAndResetsTheCounter) {
  Install("probe", kProbeNew);
  ASSERT_TRUE(testsupport::WriteFile(program + "notes.txt", "no version note: counts as current"));
  ServeDescription("[SoftwareUpdate]\nprobe=2.1.0.14\nnotes.txt=9.9.9.9\n#probe=9.9.9.9\n");
  bool stop = true;
  EXPECT_EQ(0, Run(&stop));
  EXPECT_FALSE(stop);
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());
  EXPECT_EQ("[FilesToCopy]\nprobe=2.1.0.14\nnotes.txt=9.9.9.9\n", ReadFile(program + "new/FileCopy.ini"));
  EXPECT_EQ(0, Setting("CriticalSWUpdateFailures"));
  EXPECT_NE(std::string::npos, Log().find("Software version is up to date for probe"));
  EXPECT_NE(std::string::npos, Log().find("Software version is up to date for notes.txt"));
  EXPECT_EQ(0, FileRequests("probe"));
}

// Installed and listed versions against "RollbackAllowed": which files are fetched and what is logged.
TEST_F(SoftwareUpdateTest, VersionDecisions) {
  // With rollback off a lower listed version counts as up to date; with it on, the same pair is
  // fetched. Allowing rollback does not stop a normal update, and a file that is not installed
  // counts as version 0.0.0.0.
  struct Case {
    const char* installed;  // probe file installed, or null
    const char* listed;
    bool rollback;
    const char* logged;  // null: up to date
  } cases[] = {
      {"new", "2.1.0.9", false, nullptr},
      {"new", "2.1.0.9", true, "Software being rolled back. File: probe v2.1.0.14 (latest v2.1.0.9)"},
      {"old", "2.1.0.14", true, "Software update available. File: probe v2.1.0.9 (latest v2.1.0.14)"},
      {nullptr, "2.1.0.14", false, "Software update available. File: probe v0.0.0.0 (latest v2.1.0.14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "none") + " " + c.listed + (c.rollback ? " rollback" : ""));
    // The program folder is emptied for each case, so neither a probe installed before nor an old
    // folder "new" can decide the next one. The null case depends on there being no probe.
    fs::remove_all(program);
    fs::create_directories(program);
    launched.clear();
    if (c.installed) Install("probe", std::string(c.installed) == "new" ? kProbeNew : kProbeOld);
    // The served build must carry the listed version itself, because a download whose own version
    // differs from its entry is refused.
    Serve("probe", std::string(c.listed) == "2.1.0.9" ? kProbeOld : kProbeNew);
    // The rule is given once as a word and once as a number, so both spellings are read.
    ServeDescription(std::string("[Rules]\nRollbackAllowed=") + (c.rollback ? "true" : "0") +
                     "\n[SoftwareUpdate]\nprobe=" + Pinned(c.listed, Served("probe")) + "\n");
    bool stop = false;
    EXPECT_EQ(0, Run(&stop));
    EXPECT_EQ(c.logged != nullptr, stop);
    // This has to be fatal, since launched[0] is read below.
    ASSERT_EQ(c.logged ? 1u : 0u, launched.size());
    if (c.logged) {
      EXPECT_NE(std::string::npos, Log().find(c.logged));
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binaries.
      EXPECT_TRUE(ReadFile(Served("probe")) == ReadFile(program + "new/probe"));
      // The command names the agent in the folder "new", although only the probe was listed: it is
      // the agent that carries out the swap, told so by its argument.
      EXPECT_EQ((std::vector<std::string>{program + "new/QuorlaneAgent", "/sw_update"}), launched[0]);
    } else {
      EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());
    }
  }
}

TEST_F(SoftwareUpdateTest, SignedNewerAgentIsFetchedBesideCopiesOfTheCurrentFilesAndHandedToTheSwap) {
  Install("QuorlaneAgent", kProbeOld);
  Install("QuorlaneAgent.debug", kProbeOld);  // symbols are installed: the new ones come too
  Install("libcurrent.so", kProbeNew);
  Serve("QuorlaneAgent", kProbeNew);
  Serve("QuorlaneAgent.debug", kProbeNew);
  // The agent's own section wins over the general one.
  updater->SetIdentity(77, 5);
  // The agent's entry has five fields: version, size and hash of the executable, then size and
  // hash of its debug file. Pinned("x", file) gives "x, size, hash", and substr(3) drops the "x, "
  // so that only the second pair is appended. The sections for the profile and for everyone list
  // "other", which would be requested if the wrong section were chosen.
  ServeDescription("[SoftwareUpdate]\nother=1.0.0.0\n[Agent_profile_5]\nother=1.0.0.0\n"
                   "[Agent_77]\nQuorlaneAgent=" + Pinned("2.1.0.14", kProbeNew) + ", " +
                   Pinned("x", kProbeNew).substr(3) + "\nlibcurrent.so=2.1.0.14\n");
  bool stop = false;
  EXPECT_EQ(0, Run(&stop));
  EXPECT_TRUE(stop);
  ASSERT_EQ(1u, launched.size());
  // The current library is copied along once something else is to be updated, while a run with
  // nothing to update leaves no such copies.
  EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini", "QuorlaneAgent", "QuorlaneAgent.debug",
                                   "libcurrent.so"}),
            NewFolder());
  EXPECT_TRUE(ReadFile(kProbeNew) == ReadFile(program + "new/QuorlaneAgent"));
  EXPECT_TRUE(ReadFile(kProbeNew) == ReadFile(program + "new/libcurrent.so"));
  // A download has no file mode of its own. It takes that of the installed agent, without which
  // the new executable could not be started.
  EXPECT_EQ(fs::status(program + "QuorlaneAgent").permissions(), fs::status(program + "new/QuorlaneAgent").permissions());
  // The debug file belongs to the agent's entry and gets no line of its own in the copy list.
  EXPECT_EQ("[FilesToCopy]\nQuorlaneAgent=2.1.0.14\nlibcurrent.so=2.1.0.14\n", ReadFile(program + "new/FileCopy.ini"));
  EXPECT_NE(std::string::npos, Log().find("Found specific update section for this appliance or profile"));
  EXPECT_NE(std::string::npos, Log().find("Created update process to install new software"));
  EXPECT_EQ(1, FileRequests("QuorlaneAgent.sig"));
  // Neither of the two sections that were passed over caused a request.
  EXPECT_EQ(0, FileRequests("other"));
  EXPECT_EQ(0, Setting("CriticalSWUpdateFailures"));
  // Nothing in the installed program folder changed.
  EXPECT_TRUE(ReadFile(kProbeOld) == ReadFile(program + "QuorlaneAgent"));
}

// An unsigned, wrongly signed, truncated or foreign-signed file is deleted, counts as a failed download and
// nothing is handed to the swap.
TEST_F(SoftwareUpdateTest, FilesFailingTheSignatureCheckAreRefused) {
  const std::string otherKey = root.Join("keys/other.key");
  // The public half of this second pair goes to a file nobody reads. Its signatures are well
  // formed but do not match the installed publisher key.
  ASSERT_EQ(0, testsupport::Run({kBin + "/quorlane-sign", "keygen", otherKey, root.Join("keys/other.pem")}).exitCode);
  // Each case starts from a properly signed file, and spoil then damages one thing in the served
  // folder. An empty signature file counts as none at all. The halved file also breaks its pinned
  // size, yet the signature error is expected, so the signature is checked before the pin.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    HRESULT code;
  } cases[] = {
      {"unsigned", [&] { fs::remove(Served("QuorlaneAgent.sig")); }, codesignature::kNoSignature},
      {"signature of another file",
       [&] { fs::copy_file(Served("other.sig"), Served("QuorlaneAgent.sig"), fs::copy_options::overwrite_existing); },
       codesignature::kBadSignature},
      {"truncated file", [&] { fs::resize_file(Served("QuorlaneAgent"), fs::file_size(Served("QuorlaneAgent")) / 2); },
       codesignature::kBadSignature},
      {"another publisher",
       [&] {
         ASSERT_EQ(0, testsupport::Run({kBin + "/quorlane-sign", "sign", otherKey, Served("QuorlaneAgent")}).exitCode);
       },
       codesignature::kBadSignature},
      {"empty signature", [&] { testsupport::WriteFile(Served("QuorlaneAgent.sig"), ""); }, codesignature::kNoSignature},
  };
  Install("QuorlaneAgent", kProbeOld);
  Install("libcurrent.so", kProbeNew);
  // Served only so that a genuine signature of some other file exists to be copied.
  Serve("other", kProbeOld);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving anew in each round repairs what the previous case spoiled. It must come before
    // spoil, or the damage would be undone.
    Serve("QuorlaneAgent", kProbeNew);
    ServeDescription("[SoftwareUpdate]\nlibcurrent.so=2.1.0.14\nQuorlaneAgent=" + Pinned("2.1.0.14", kProbeNew) + "\n");
    c.spoil();
    launched.clear();
    bool stop = true;
    EXPECT_EQ(1, Run(&stop));
    EXPECT_FALSE(stop);
    EXPECT_TRUE(launched.empty());
    // libcurrent.so is listed first and is current, yet no copy of it may remain once another file
    // has failed.
    EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());
    EXPECT_NE(std::string::npos, Log().find("Failed to download software update for QuorlaneAgent, error code " +
                                            std::to_string(c.code)))
        << Log();
    EXPECT_TRUE(ReadFile(kProbeOld) == ReadFile(program + "QuorlaneAgent"));
  }
  // The publisher key itself missing refuses the description already.
  fs::remove(codesignature::PublisherKeyPath());
  // The last case left an empty signature; signing again makes the missing public key the only
  // thing wrong.
  Serve("QuorlaneAgent", kProbeNew);
  EXPECT_EQ(1, Run());
  EXPECT_TRUE(launched.empty());
  EXPECT_NE(std::string::npos, Log().find("Failed to retrieve latest S/W update config. Error " +
                                          std::to_string(codesignature::kNoPublisherKey)));
}

// The description is trusted only with the publisher's signature over its exact bytes; the salted digest
// alone, which every installed machine can make, is not enough.
TEST_F(SoftwareUpdateTest, DescriptionsWithoutThePublishersSignatureAreRefused) {
  const std::string otherKey = root.Join("keys/other.key");
  ASSERT_EQ(0, testsupport::Run({kBin + "/quorlane-sign", "keygen", otherKey, root.Join("keys/other.pem")}).exitCode);
  Install("probe", kProbeOld);
  Serve("probe", kProbeNew);
  // All cases share this text, which the last run accepts, so a refusal comes from how it was
  // signed or served and not from its content.
  const std::string text = "[SoftwareUpdate]\nprobe=" + Pinned("2.1.0.14", kProbeNew) + "\n";
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* reason;
  } cases[] = {
      {"unsigned", [&] { ServeDescription(text, false); }, "(description refused: the file has no signature)"},
      {"changed after signing",
       [&] {
         ServeDescription(text);
         // Writing the file directly leaves the signature of the shorter text in place. The added
         // lines would switch rollback on if they were believed.
         testsupport::WriteFile(Served("update.ini"), text + "[Rules]\nRollbackAllowed=1\n");
       },
       "(description refused: the signature does not match"},
      {"signed by another key",
       [&] {
         ServeDescription(text, false);
         ASSERT_EQ(0, testsupport::Run({kBin + "/quorlane-sign", "sign", otherKey, Served("update.ini")}).exitCode);
       },
       "(description refused: the signature does not match"},
      {"signature of an older description",
       [&] {
         // A genuine signature is made for another text and put aside, because serving the real
         // text deletes update.ini.sig. That deletion is also why the last copy needs no overwrite
         // option.
         ServeDescription("[SoftwareUpdate]\n");
         fs::copy_file(Served("update.ini.sig"), root.Join("old.sig"), fs::copy_options::overwrite_existing);
         ServeDescription(text, false);
         fs::copy_file(root.Join("old.sig"), Served("update.ini.sig"));
       },
       "(description refused: the signature does not match"},
      {"right signature, wrong salted digest",
       [&] {
         ServeDescription(text);
         // The signature is right here, so the refusal shows that the digest is required as well.
         // The count of 2 covers the two requests of one run and leaves no fault for the good run
         // after the loop.
         lab->Control("/lab/fault?path=/update&digest=wrong&count=2");
       },
       "Error -23 (MD5 checksum mismatch)"},
  };
  long failures = Setting("CriticalSWUpdateFailures");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    bool stop = true;
    EXPECT_EQ(1, Run(&stop));
    EXPECT_FALSE(stop);
    EXPECT_TRUE(launched.empty());
    // Each refused description adds exactly one, so the expected value climbs from 3 to 8 over the
    // five cases.
    EXPECT_EQ(++failures, Setting("CriticalSWUpdateFailures"));
    EXPECT_EQ(0, FileRequests("probe"));
    // Here not even update.ini is left, unlike runs that fail later, at one of the listed files.
    EXPECT_EQ(std::set<std::string>{}, NewFolder());
    EXPECT_NE(std::string::npos, Log().find(std::string("Failed to retrieve latest S/W update config. Error ")))
        << Log();
    EXPECT_NE(std::string::npos, Log().find(c.reason)) << Log();
  }
  // The same description, signed by the publisher, is used.
  ServeDescription(text);
  EXPECT_EQ(0, Run());
  EXPECT_EQ(1u, launched.size());
}

// A signed description pins each file; a file that is not the pinned one is refused whatever its own
// signature says, counts as a failed update, and nothing reaches the swap.
TEST_F(SoftwareUpdateTest, FilesThatAreNotWhatTheirEntryPinsAreRefused) {
  struct Case {
    const char* name;
    const char* served;    // file served as "probe", genuinely signed
    std::string value;     // the probe's entry
    const char* rollback;
    HRESULT code;
    const char* reason;
  } cases[] = {
      // The installed 2.1.0.14 is "updated" to 2.1.0.99, but the older genuine agent comes.
      {"listed higher, served older", "old", Pinned("2.1.0.99", kProbeNew), "0", CSoftwareUpdate::kContentMismatch,
       "its SHA-256 differs from its entry"},
      {"listed higher, pinned to the older file", "old", Pinned("2.1.0.99", kProbeOld), "0",
       CSoftwareUpdate::kVersionMismatch, "its own version 2.1.0.9 is not the listed 2.1.0.99"},
      {"a file signed under another name", "other", Pinned("2.1.0.99", kProbeNew), "0",
       CSoftwareUpdate::kContentMismatch, "its size differs from its entry"},
      {"same size, other bytes", "flipped", Pinned("2.1.0.99", kProbeNew), "0", CSoftwareUpdate::kContentMismatch,
       "its SHA-256 differs from its entry"},
      {"rollback to a file claiming another version", "old", Pinned("2.1.0.1", kProbeOld), "1",
       CSoftwareUpdate::kVersionMismatch, "its own version 2.1.0.9 is not the listed 2.1.0.1"},
      {"no size and hash", "old", "2.1.0.99", "0", CSoftwareUpdate::kEntryIncomplete,
       "its entry states no size and SHA-256"},
      {"three-part version", "old", Pinned("2.1.99", kProbeOld), "0", CSoftwareUpdate::kEntryIncomplete,
       "its entry has no four-part version"},
  };
  const std::string flipped = root.Join("flipped");
  fs::copy_file(kProbeNew, flipped);
  {
    std::string bytes = ReadFile(flipped);
    // One byte in the middle is changed and the length kept, so only the hash can tell the files
    // apart. XOR with a value other than zero is sure to change the byte.
    bytes[bytes.size() / 2] ^= 0x55;
    ASSERT_TRUE(testsupport::WriteFile(flipped, bytes));
  }
  long failures = Setting("CriticalSWUpdateFailures");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install("probe", kProbeNew);
    const std::string served = c.served;
    // The signing tool serves as a file of a different size. Serve signs whichever file is chosen
    // under the name probe, so the signature check passes in every case.
    Serve("probe", served == "old" ? kProbeOld : served == "other" ? kBin + "/quorlane-sign" : flipped);
    ServeDescription(std::string("[Rules]\nRollbackAllowed=") + c.rollback + "\n[SoftwareUpdate]\nprobe=" + c.value +
                     "\n");
    launched.clear();
    bool stop = true;
    EXPECT_EQ(1, Run(&stop));
    EXPECT_FALSE(stop);
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(++failures, Setting("CriticalSWUpdateFailures"));
    EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());
    EXPECT_NE(std::string::npos, Log().find(std::string("Refused the update file probe: ") + c.reason)) << Log();
    EXPECT_NE(std::string::npos,
              Log().find("Failed to download software update for probe, error code " + std::to_string(c.code)));
    EXPECT_TRUE(ReadFile(kProbeNew) == ReadFile(program + "probe"));
  }
}

// Byte caps: a description or a file far larger than it may be is cut off at its cap and leaves nothing
// behind; a file's signature is asked for before the file itself.
TEST_F(SoftwareUpdateTest, OversizedAnswersAreCutOffAndLeaveNothing) {
  Install("probe", kProbeOld);
  Serve("probe", kProbeNew);
  ServeDescription("[SoftwareUpdate]\nprobe=" + Pinned("2.1.0.14", kProbeNew) + "\n");

  lab->Control("/lab/fault?path=/update&bytes=2147483648&stream=1&count=2");  // the signature and the description
  EXPECT_EQ(1, Run());
  EXPECT_NE(std::string::npos, Log().find("Failed to retrieve latest S/W update config. Error -24 (Answer too large)"))
      << Log();
  EXPECT_EQ(std::set<std::string>{}, NewFolder());

  // "%3F" and "%3D" are "?" and "=", encoded so that they belong to the path of the fault, which
  // is then limited to the probe and spares the description.
  lab->Control("/lab/fault?path=/update%3Ffilename%3Dprobe&bytes=2147483648&stream=1&count=1");
  EXPECT_EQ(1, Run());
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());
  // The cap for a file is the size its signed entry states, so the download can stop without
  // waiting for the rest of the 2 GiB.
  EXPECT_NE(std::string::npos, Log().find("Refused the update file probe: it is larger than its entry's " +
                                          std::to_string(fs::file_size(kProbeNew)) + " bytes"))
      << Log();
  EXPECT_NE(std::string::npos, Log().find("Failed to download software update for probe, error code -24"));

  const std::string json = lab->Control("/lab/requests?path=/update");
  const std::size_t signature = json.find("filename=probe.sig&");
  ASSERT_NE(std::string::npos, signature);
  // The request list is taken to be in order of arrival, so the earlier position in the text is
  // the earlier request.
  EXPECT_LT(signature, json.find("filename=probe&"));
}

TEST_F(SoftwareUpdateTest, NamesThatLeaveTheFolderNewAreNeverUsed) {
  const std::string outside = root.Join("outside.txt");
  ASSERT_TRUE(testsupport::WriteFile(outside, "keep me"));
  fs::create_directories(program + "new");
  // A link planted under a listed name must not carry the download elsewhere.
  fs::create_symlink(outside, program + "new/probe");
  Serve("probe", kProbeNew);
  ServeDescription("[SoftwareUpdate]\n../x=9.9.9.9\n" + outside + "=9.9.9.9\n..\\y=9.9.9.9\nc:z=9.9.9.9\nprobe=" +
                   Pinned("2.1.0.14", kProbeNew) + "\n");
  EXPECT_EQ(0, Run());
  ASSERT_EQ(1u, launched.size());
  EXPECT_EQ("keep me", ReadFile(outside));
  // The link was replaced by a regular file and not written through, which the unchanged text
  // outside confirms.
  EXPECT_FALSE(fs::is_symlink(program + "new/probe"));
  EXPECT_TRUE(ReadFile(kProbeNew) == ReadFile(program + "new/probe"));
  EXPECT_EQ("[FilesToCopy]\nprobe=2.1.0.14\n", ReadFile(program + "new/FileCopy.ini"));
  EXPECT_FALSE(fs::exists(root.Join("opt/quorlane/x")));
  // The description and the probe, each with its signature: nothing else was asked for.
  EXPECT_EQ("4", lab->Control("/lab/requests/count?path=/update"));

  // The folder "new" itself as a link to elsewhere: the run is refused.
  fs::remove_all(program + "new");
  fs::create_directories(root.Join("elsewhere"));
  fs::create_directory_symlink(root.Join("elsewhere"), program + "new");
  EXPECT_EQ(1, Run());
  // Not even the description may be written through the linked folder.
  EXPECT_TRUE(fs::is_empty(root.Join("elsewhere")));
}

TEST_F(SoftwareUpdateTest, OnlyTheResourceVariantOfTheInstalledLanguageIsFetched) {
  Install("Resource.so", kBin + "/Resource_ES.so");
  Serve("Resource_ES.so", kProbeNew);
  ServeDescription("[SoftwareUpdate]\nResource_EN.so=99.0.0.0\nResource_ES.so=" + Pinned("2.1.0.14", kProbeNew) +
                   "\nResource_IT.so=99.0.0.0\n");
  EXPECT_EQ(0, Run()) << Log();
  ASSERT_EQ(1u, launched.size());
  EXPECT_TRUE(ReadFile(kProbeNew) == ReadFile(program + "new/Resource.so"));
  EXPECT_EQ("[FilesToCopy]\nResource.so=2.1.0.14\n", ReadFile(program + "new/FileCopy.ini"));
  EXPECT_EQ(1, FileRequests("Resource_ES.so"));
  EXPECT_EQ(0, FileRequests("Resource_EN.so"));

  EXPECT_EQ("Resource_ES.so", CSoftwareUpdate::ResourceVariant(program));
  Install("Resource.so", kBin + "/Resource.so");
  EXPECT_EQ("Resource_EN.so", CSoftwareUpdate::ResourceVariant(program));
  fs::remove(program + "Resource.so");
  // With no resource library installed the English name is the default.
  EXPECT_EQ("Resource_EN.so", CSoftwareUpdate::ResourceVariant(program));
}

// The whole road: the running agent's newer executable is fetched, the new one
// swaps it in from the folder "new", and the agent that runs afterwards is the new version.
TEST_F(SoftwareUpdateTest, NewerAgentIsSwappedInAndRunsWithItsVersion) {
  for (const char* file : {"QuorlaneAgent", "libLineGauge.so", "libIfaceScope.so", "Resource.so"})
    Install(file, kBin + "/" + file);
  testsupport::Child running({program + "QuorlaneAgent", "-debug"}, {"QUORLANE_ROOT=" + root.path(), "NOTIFY_SOCKET="});
  // The old agent has to be up before the swap starts, because the test later checks that the swap
  // found it running and ended it.
  ASSERT_TRUE(running.WaitForOutput("Cleaning up post update files", 20000)) << running.Err();
  Serve("QuorlaneAgent", kBin + "/next/QuorlaneAgent");
  ServeDescription("[SoftwareUpdate]\nQuorlaneAgent=" + Pinned("99.1.2.3", kBin + "/next/QuorlaneAgent") +
                   "\nlibLineGauge.so=0.0.0.0\nlibIfaceScope.so=0.0.0.0\nResource_EN.so=0.0.0.0\n");

  // The swap writes its log to its current folder, as it does without a service.
  const fs::path previousFolder = fs::current_path();
  fs::current_path(root.path());
  // This object keeps its own launcher, so a real swap process is started, unlike with the
  // recorder in the fixture.
  CSoftwareUpdate real(updater.get());
  bool stop = false;
  ASSERT_EQ(0, real.InstallSoftwareUpdate(&stop)) << Log();
  EXPECT_TRUE(stop);

  const std::string lockName = "ZentrolixAgent_SingleInstanceMutex_Service";
  long successor = 0;
  // Up to 600 waits of 100 ms give the swap about a minute. The lock must name a living process
  // other than the old agent, and the journal must be gone, which shows that the swap is no longer
  // under way.
  for (int i = 0; i < 600 && successor == 0; ++i) {
    const long pid = platform::InstanceLock::ReadHolderPid(lockName, platform::paths::LocksFolder());
    if (pid > 0 && pid != running.pid() && platform::process::IsAlive(static_cast<pid_t>(pid)) &&
        !fs::exists(program + "swap.journal"))
      successor = pid;
    else
      usleep(100 * 1000);
  }
  fs::current_path(previousFolder);
  ASSERT_GT(successor, 0) << ReadFile(root.Join("softwareupdate.log"));
  EXPECT_TRUE(running.Wait(1000)) << "the old agent was ended";
  // The path must be the installed one. The swap process runs from the folder "new", so this tells
  // the successor from it.
  EXPECT_EQ(program + "QuorlaneAgent", platform::process::ImagePath(static_cast<pid_t>(successor)));
  EXPECT_TRUE(ReadFile(kBin + "/next/QuorlaneAgent") == ReadFile(program + "QuorlaneAgent"));
  const std::string swapLog = ReadFile(root.Join("softwareupdate.log"));
  EXPECT_NE(std::string::npos, swapLog.find("Found Running Instance : Proc Id " + std::to_string(running.pid()) + "\r\n"));
  EXPECT_NE(std::string::npos,
            swapLog.find("Replaced " + program + "QuorlaneAgent with " + program + "new/QuorlaneAgent\r\n"));

  // The new agent says which version it is in the agent's log.
  std::string agentLog;
  // The log files are read afresh each time, for up to 10 seconds, since the new agent may not
  // have written its line yet. Clearing the text first keeps earlier reads from piling up.
  for (int i = 0; i < 100 && agentLog.find("version 99.1.2.3") == std::string::npos; ++i) {
    usleep(100 * 1000);
    agentLog.clear();
    for (const auto& entry : fs::directory_iterator(platform::paths::DataFolder())) {
      if (entry.path().extension() == ".lgf") agentLog += ReadFile(entry.path());
    }
  }
  EXPECT_NE(std::string::npos, agentLog.find("(id:" + std::to_string(successor) +
                                             ") starting 'QuorlaneAgent', version 99.1.2.3"));
  // The successor is not a child object of this test, so nothing else here would end it.
  EXPECT_TRUE(platform::process::TerminateAndWait(static_cast<pid_t>(successor), 10000));
}

TEST_F(SoftwareUpdateTest, FailuresOfTheRunCountAndADownloadFailureCleansUp) {
  ServeDescription("[SoftwareUpdate]\n");
  lab->Control("/lab/fault?path=/update&status=500&count=2");  // the description's signature, then itself
  EXPECT_EQ(1, Run());
  // One failure on top of the starting 3.
  EXPECT_EQ(4, Setting("CriticalSWUpdateFailures"));
  EXPECT_NE(std::string::npos, Log().find("Failed to retrieve latest S/W update config. Error 500 (HTTP error code: 500)"));

  // The swap process cannot be started.
  Install("probe", kProbeOld);
  Serve("probe", kProbeNew);
  ServeDescription("[SoftwareUpdate]\nprobe=" + Pinned("2.1.0.14", kProbeNew) + "\n");
  // Replaces the recorder for the rest of the test. The error number it stores is the one that
  // must turn up in the log.
  update->SetLauncher([](const std::vector<std::string>&, std::uint32_t* error) {
    *error = 2;
    return false;
  });
  EXPECT_EQ(1, Run());
  EXPECT_EQ(5, Setting("CriticalSWUpdateFailures"));
  EXPECT_NE(std::string::npos, Log().find("Failed to start Update process, error code 2"));
  // The probe had been downloaded by then and is removed again when the swap does not start.
  EXPECT_EQ((std::set<std::string>{"update.ini", "FileCopy.ini"}), NewFolder());

  // A listed file the service does not have: abandoned, the run itself is fine.
  ServeDescription("[SoftwareUpdate]\nmissing=" + Pinned("1.0.0.0", kProbeNew) + "\n");
  // The launcher above still fails, so a result of 0 also shows that no swap was attempted. A file
  // that cannot be found resets the counter, whereas one that fails its check raises it.
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, Setting("CriticalSWUpdateFailures"));
  EXPECT_NE(std::string::npos, Log().find("Failed to download software update for missing, error code 404"));
}

}  // namespace
