// CWebAccess against the lab web services on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LabWebServices.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CMD5Checksum.h"
#include "agent/server/CWebAccess.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "support/LoopbackListener.h"
#include "support/TempRoot.h"
#include "support/TricklePeer.h"

namespace {

using servertest::LabWebServices;

// Sends real requests over loopback and checks both ends: the return code and text the caller
// gets, and the query, headers, body and digest verdict the lab recorded. A typical test arms a
// fault for one path, makes the request and compares. The settings and the digest mode are shared
// by the whole process, so the fixture resets both around each test. A derived fixture adds a
// second lab with TLS, and small socket peers stand in where the answer must be malformed or
// endlessly slow.
const std::string kConfig = "[Scheduler]\r\nGatewayDetectionUrl=http://127.0.0.1/gateway\r\n";

// Byte i is (i * 31 + 7) modulo 256, so the data starts 7, 38, 69. As 31 is odd, 256 neighbouring
// bytes all differ, and a piece lost or shifted inside a body shows up in the comparison. The
// lab's answers to bytes=N are compared with this, so both must use the same formula.
std::string Pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return bytes;
}

class WebAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings().Reset();
    ASSERT_TRUE(servertest::InstallAgentSalt());
    // Mode 3 both signs requests and demands a digest on answers; tests that need another mode
    // switch it themselves.
    UseMode(3);
    lab_ = std::make_unique<LabWebServices>(root_.path());
    ASSERT_TRUE(lab_->Started());
    ASSERT_TRUE(testsupport::WriteFile(lab_->DataFolder() + "/config/AGC.bin", kConfig));
  }
  void TearDown() override {
    lab_.reset();
    Settings().Reset();
    // Without this the next test would run with the digest mode this one had read.
    CWebAccess::ResetMD5CheckForTests();
  }

  // Storing the setting is not enough once the mode has been read in this process; the reset makes
  // it be read again. Call this before constructing the CWebAccess that is to use the mode.
  static void UseMode(long mode) {
    Settings().SetLong("MD5Check", mode);
    CWebAccess::ResetMD5CheckForTests();
  }
  // Host and port without a scheme, as service addresses are often written.
  std::string Plain(const std::string& path) const {
    return "127.0.0.1:" + std::to_string(lab_->HttpPort()) + path;
  }
  // Arms the lab for coming answers on one path; count=1 limits it to the next one, so later
  // requests in the same test are answered normally. The outcome of the control call is not looked
  // at, so a mistyped fault shows only in the expectations that follow.
  void Fault(const std::string& query) { lab_->Control("/lab/fault?" + query); }

  // The lab works inside this folder, so TearDown drops lab_ while the folder still exists.
  testsupport::TempRoot root_;
  std::unique_ptr<LabWebServices> lab_;
};

TEST_F(WebAccessTest, DigestModesSignRequestsAndCheckAnswers) {
  struct Case {
    long mode;
    bool answerCarriesDigest;
    int expected;
    int labVerdict;  // -1: no digest sent
  };
  // The mode behaves like two flags: 1 demands a digest on the answer, 2 signs the request, 3 does
  // both. So mode 2 without an answer digest still returns 1 and the lab's verdict is 1, while
  // mode 1 returns kDigestMissing with verdict -1.
  const Case cases[] = {
      {0, true, 1, -1},  {0, false, 1, -1}, {1, true, 1, -1},  {1, false, CWebAccess::kDigestMissing, -1},
      {2, false, 1, 1},  {3, true, 1, 1},   {3, false, CWebAccess::kDigestMissing, 1},
  };
  for (const Case& c : cases) {
    UseMode(c.mode);
    if (!c.answerCarriesDigest) Fault("path=/config&digest=missing&count=1");
    CWebAccess web;
    std::string out;
    EXPECT_EQ(web.GetChecked(Plain("/config?agent=7"), &out), c.expected) << "mode " << c.mode;
    // When the digest check fails, the caller gets the message in place of the body, not the
    // unverified data.
    EXPECT_EQ(out, c.expected == 1 ? kConfig : "MD5 checksum missing") << "mode " << c.mode;
    EXPECT_EQ(lab_->LastDigestOk("/config"), c.labVerdict) << "mode " << c.mode;
  }
}

TEST_F(WebAccessTest, DigestModeIsReadOncePerProcess) {
  Settings().Reset();
  CWebAccess::ResetMD5CheckForTests();
  CWebAccess first;
  EXPECT_EQ(CWebAccess::MD5CheckMode(), 3);  // absent setting: the default
  Settings().SetLong("MD5Check", 0);
  CWebAccess second;
  EXPECT_EQ(CWebAccess::MD5CheckMode(), 3);  // a changed setting waits for the next start
  std::string out;
  Fault("path=/config&digest=missing&count=1");
  // This object was built after the setting became 0 and still refuses the answer, so the
  // remembered mode rules the requests and not just the getter.
  EXPECT_EQ(second.GetChecked(Plain("/config"), &out), CWebAccess::kDigestMissing);
}

TEST_F(WebAccessTest, ThreadsRunTheirOwnInstancesTogether) {
  CWebAccess::ResetMD5CheckForTests();  // the first constructions race to read the mode
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has its own CWebAccess and writes only its own element of results, which is read
    // after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      CWebAccess web;
      std::string out;
      results[i] = web.PostForm(Plain("/results"), "thread=" + std::to_string(i), &out);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int result : results) EXPECT_EQ(result, 1);
  EXPECT_EQ(lab_->Count("/results"), kThreads);
  EXPECT_EQ(lab_->LastDigestOk("/results"), 1);
}

TEST_F(WebAccessTest, WrongOrUppercaseAnswerDigestIsAMismatch) {
  for (const char* fault : {"wrong", "upper"}) {
    // The "upper" case shows that the comparison is case-sensitive: an answer digest in capitals
    // counts as a mismatch, just like a wrong one.
    Fault(std::string("path=/config&count=1&digest=") + fault);
    CWebAccess web;
    std::string out;
    EXPECT_EQ(web.GetChecked(Plain("/config"), &out), CWebAccess::kDigestMismatch) << fault;
    EXPECT_EQ(out, "MD5 checksum mismatch");
  }
}

TEST_F(WebAccessTest, RequestDigestCoversTheQueryOrTheSaltAlone) {
  CWebAccess web;
  std::string out;
  ASSERT_EQ(web.GetChecked("http://" + Plain("/config"), &out), 1);
  // Without a query the signed text is the empty string plus the salt, so the header carries the
  // MD5 of the salt alone.
  EXPECT_NE(lab_->LastHeaders("/config").find("Content-MD5: " + CMD5Checksum::GetMD5(servertest::TestSalt())),
            std::string::npos);
  // The escape must reach the server as written. If %20 were decoded on the way, the query below
  // would differ.
  ASSERT_EQ(web.GetChecked(Plain("/config?a=1&b=x%20y"), &out), 1);
  EXPECT_EQ(lab_->LastDigestOk("/config"), 1);
  EXPECT_EQ(lab_->LastQuery("/config"), "a=1&b=x%20y");
  EXPECT_NE(lab_->LastHeaders("/config").find("Pragma: no-cache"), std::string::npos);
}

TEST_F(WebAccessTest, EmptyCheckedAnswerIsNoData) {
  Fault("path=/config&empty=1&count=1");
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.GetChecked(Plain("/config"), &out), CWebAccess::kNoData);
  EXPECT_EQ(out, "");
}

TEST_F(WebAccessTest, PostFormSendsBinaryBodyWithDigest) {
  // The length of 19 covers the 18 bytes written here and the literal's own terminating zero, so
  // the body holds two zero bytes before the pattern. Without a length the string would end at the
  // first zero, after 14 bytes.
  const std::string body = std::string("type=x&x.data=\0\xff\r\n", 19) + Pattern(20000);
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.PostForm(Plain("/results"), body, &out), 1);
  EXPECT_EQ(out, "OK\r\n");
  EXPECT_EQ(lab_->LastBody("/results"), body);
  EXPECT_EQ(lab_->LastDigestOk("/results"), 1);
  const std::string headers = lab_->LastHeaders("/results");
  EXPECT_NE(headers.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_NE(headers.find("User-Agent: Quorlane Agent"), std::string::npos);
  EXPECT_EQ(headers.find("Pragma"), std::string::npos);
}

TEST_F(WebAccessTest, PostFormEmptyAnswerAndErrorStatus) {
  CWebAccess web;
  std::string out = "previous";
  Fault("path=/results&empty=1&count=1");
  EXPECT_EQ(web.PostForm(Plain("/results"), "a=1", &out), CWebAccess::kNoData);
  EXPECT_EQ(out, "");

  out = "previous";
  Fault("path=/results&status=500&count=1");
  EXPECT_EQ(web.PostForm(Plain("/results"), "a=1", &out), 500);
  // An empty answer clears the output, but an error status leaves PostForm's output as it was, so
  // callers must look at the return code before using the text. GetPage differs: it writes the
  // status into the output.
  EXPECT_EQ(out, "previous");
}

TEST_F(WebAccessTest, PostMultipartUsesTheFixedBoundary) {
  // The header names the boundary ABC123 whatever the body holds, so the caller has to build its
  // parts with exactly that delimiter.
  const std::string body =
      "--ABC123\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"AG 2026-12-15.lgf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nline one\r\nline two\r\n--ABC123--\r\n";
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.PostMultipart(Plain("/failure"), body, &out), 1);
  EXPECT_EQ(lab_->LastBody("/failure"), body);
  EXPECT_EQ(lab_->LastDigestOk("/failure"), 1);
  EXPECT_NE(lab_->LastHeaders("/failure").find("Content-Type: multipart/form-data; boundary=ABC123"),
            std::string::npos);
  std::string fileName;
  // The line break before the closing delimiter belongs to the delimiter, so the part ends at
  // "line two". The lab hands the part's file name back in a response header.
  EXPECT_EQ(lab_->Control("/lab/requests/last?what=part&index=0&path=/failure", nullptr, &fileName,
                          "X-Lab-Part-Filename"),
            "line one\r\nline two");
  EXPECT_EQ(fileName, "AG 2026-12-15.lgf");
}

TEST_F(WebAccessTest, GetPageCacheBreakerAndHeaders) {
  platform::ManualClock clock(1700000000);
  platform::SetProcessClock(&clock);
  CWebAccess web;
  // The last argument turns the cache breaker on. It adds rnd with the process clock's time, after
  // an "&" if the URL already has a query and as the whole query otherwise.
  web.SetTimeouts(5000, 5000, 5000, true);
  std::string out;
  EXPECT_EQ(web.GetPage(lab_->Url("/page?a=1"), &out), 1);
  EXPECT_EQ(lab_->LastQuery("/page"), "a=1&rnd=1700000000");
  EXPECT_EQ(web.GetPage(lab_->Url("/page"), &out), 1);
  EXPECT_EQ(lab_->LastQuery("/page"), "rnd=1700000000");
  // The process must let go of the clock before this local object ends.
  platform::SetProcessClock(nullptr);

  const std::string headers = lab_->LastHeaders("/page");
  EXPECT_NE(headers.find("Pragma: no-cache"), std::string::npos);
  EXPECT_NE(headers.find("User-Agent: Quorlane Agent"), std::string::npos);

  CWebAccess plain;
  EXPECT_EQ(plain.GetPage(lab_->Url("/page"), &out), 1);
  EXPECT_EQ(lab_->LastQuery("/page"), "");
}

TEST_F(WebAccessTest, GetPageBodiesCountsAndStatus) {
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=70000"), &out), 1);
  EXPECT_EQ(out, Pattern(70000));

  // Passing a counter makes GetPage count the bytes instead of keeping them: 3000000 bytes arrive,
  // yet the output is emptied. An empty page is kNoData with or without the counter.
  std::uint64_t count = 99;
  out = "stale";
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=3000000"), &out, &count), 1);
  EXPECT_EQ(count, 3000000u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=0"), &out, &count), CWebAccess::kNoData);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=0"), &out), CWebAccess::kNoData);

  EXPECT_EQ(web.GetPage(lab_->Url("/nowhere"), &out), 404);
  EXPECT_EQ(out, "HTTP error code: 404");
  // The target's "?" and "=" are escaped so that they stay part of the "to" value; the 10 bytes
  // show that the redirect was followed with its query.
  EXPECT_EQ(web.GetPage(lab_->Url("/redirect?to=/page%3Fbytes%3D10"), &out), 1);
  EXPECT_EQ(out, Pattern(10));
}

TEST_F(WebAccessTest, PlatformErrorsGiveInternetNumbersAndTexts) {
  CWebAccess web;
  // The 4000 ms delay used below is longer than each of these limits, so that post must time out.
  web.SetTimeouts(2000, 1000, 1000, false);
  std::string out;

  Fault("path=/page&drop=1&bytes=100000&count=1");
  EXPECT_EQ(web.GetPage(lab_->Url("/page"), &out), 12030);
  EXPECT_EQ(out, platform::SystemMessage(12030));

  Fault("path=/results&delay_ms=4000&count=1");
  EXPECT_EQ(web.PostForm(Plain("/results"), "a=1", &out), 12002);
  EXPECT_EQ(out, platform::SystemMessage(12002));

  // Port 1 on loopback: nobody listens there.
  EXPECT_EQ(web.PostForm("127.0.0.1:1/results", "a=1", &out), 12029);
  EXPECT_EQ(out, platform::SystemMessage(12029));

  // GetPage wants the scheme written out: a bare host gives the same 12006 as an unsupported
  // scheme, though GetChecked and PostForm take bare hosts. Port 70000 is above 65535, so that
  // address is malformed and gives 12005. PostForm does not take https.
  EXPECT_EQ(web.GetPage("ftp://127.0.0.1/x", &out), 12006);
  EXPECT_EQ(web.GetPage("127.0.0.1/x", &out), 12006);
  EXPECT_EQ(web.GetChecked("127.0.0.1:70000/config", &out), 12005);
  EXPECT_EQ(out, platform::SystemMessage(12005));
  EXPECT_EQ(web.PostForm("https://127.0.0.1/results", "a=1", &out), 12006);
}

// A loopback peer that answers one connection with fixed bytes and closes it.
class RawPeer {
 public:
  explicit RawPeer(std::string answer) {
    listener_ = testsupport::ListenOnLoopback(1, &port_);
    if (listener_ < 0) return;
    // The thread starts only after the listener and port are set. If listening failed, there is no
    // thread and the destructor has nothing to join.
    thread_ = std::thread([this, answer = std::move(answer)] {
      int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      char request[4096];
      // The request is read before closing, because closing a TCP socket with unread data resets
      // the connection, and the client could see that instead of the answer.
      [[maybe_unused]] ssize_t got = recv(peer, request, sizeof request, 0);
      [[maybe_unused]] ssize_t sent = send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(peer);
    });
  }
  ~RawPeer() {
    // Shutting the listener down wakes an accept that no client ever reached, so the join cannot
    // hang. The descriptor is closed last, after the thread has stopped using it.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WebAccessTest, AnswersThatAreNotHttpAreInvalidResponses) {
  // The length of 17 keeps the zero byte and what follows it. The second answer is empty: the peer
  // closes without sending anything, which gives the same error.
  for (const std::string& answer : {std::string("\x16\x03\x01\0\xff garbage\r\n\r\n", 17), std::string()}) {
    RawPeer peer(answer);
    CWebAccess web;
    std::string out;
    EXPECT_EQ(web.GetPage(peer.Url(), &out), 12152) << answer.size();
    EXPECT_EQ(out, platform::SystemMessage(12152));
  }
}

TEST_F(WebAccessTest, QueryAfterTheHostReachesTheServer) {
  CWebAccess web;
  std::string out;
  // The lab has nothing at "/": the 404 shows the request arrived instead of
  // failing on a host name that carries the query.
  EXPECT_EQ(web.GetChecked(Plain("?a=1"), &out), 404);
}

TEST_F(WebAccessTest, MissingSaltFailsInsteadOfSigningWithoutIt) {
  ASSERT_EQ(std::remove((platform::paths::EtcFolder() + "salt").c_str()), 0);
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.PostForm(Plain("/results"), "a=1", &out), CWebAccess::kSaltMissing);
  EXPECT_EQ(web.GetChecked(Plain("/config"), &out), CWebAccess::kSaltMissing);
  // The salt is checked before anything is sent, so neither service saw a request.
  EXPECT_EQ(lab_->Count("/results") + lab_->Count("/config"), 0);
  // A salt of the wrong length is refused too.
  ASSERT_TRUE(testsupport::WriteFile(platform::paths::EtcFolder() + "salt", servertest::TestSalt() + "\n"));
  EXPECT_EQ(web.PostForm(Plain("/results"), "a=1", &out), CWebAccess::kSaltMissing);

  // Mode 0 signs nothing, so the post succeeds although the salt file is still the bad one.
  UseMode(0);
  CWebAccess unsigned_;
  EXPECT_EQ(unsigned_.PostForm(Plain("/results"), "a=1", &out), 1);
}

TEST_F(WebAccessTest, DownloadFileWritesOnlySuccessfulAnswers) {
  const std::string target = root_.Join("gateway.ini");
  CWebAccess web;
  ASSERT_EQ(web.DownloadFile(Plain("/gateway?agent=0&profile=3"), target), 1);
  const std::string ini = testsupport::ReadFile(target);
  EXPECT_EQ(ini.rfind("[gateway]\r\nip_address=127.0.0.1\r\n", 0), 0u) << ini;
  EXPECT_NE(ini.find("agent_id=1000\r\n"), std::string::npos);
  EXPECT_EQ(lab_->LastHeaders("/gateway").find("Pragma"), std::string::npos);

  Fault("path=/gateway&status=503&count=1");
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), target), 503);
  // An error status leaves the earlier file as it was.
  EXPECT_EQ(testsupport::ReadFile(target), ini);

  Fault("path=/gateway&empty=1&count=1");
  // An empty answer is a success here and leaves an empty file, whereas the other operations
  // report kNoData.
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), target), 1);
  EXPECT_EQ(testsupport::ReadFile(target), "");

  // A target that cannot be created also gives kNoData, although the service answered.
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), root_.Join("no/such/folder/gateway.ini")), CWebAccess::kNoData);

  Fault("path=/gateway&drop=1&bytes=50000&count=1");
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), target), 12030);
}

// Every operation stops reading at its byte cap: a 2 GB answer ends in a refusal, not in memory or on disk.
TEST_F(WebAccessTest, AnswersPastTheirByteCapAreAbortedAndLeaveNoFile) {
  const std::string target = root_.Join("answer.bin");
  ASSERT_TRUE(testsupport::WriteFile(target, "an earlier answer"));
  struct Case {
    const char* name;
    const char* path;
    std::function<int(CWebAccess&, std::string*)> call;
  } const cases[] = {
      {"GetChecked", "/config", [&](CWebAccess& web, std::string* out) { return web.GetChecked(Plain("/config"), out); }},
      {"GetPage", "/page", [&](CWebAccess& web, std::string* out) { return web.GetPage(lab_->Url("/page"), out); }},
      {"GetPage counting", "/page",
       [&](CWebAccess& web, std::string* out) {
         std::uint64_t count = 0;
         return web.GetPage(lab_->Url("/page"), out, &count, 100000);
       }},
      {"PostForm", "/results", [&](CWebAccess& web, std::string* out) { return web.PostForm(Plain("/results"), "a=1", out); }},
      {"DownloadFile", "/gateway",
       [&](CWebAccess& web, std::string*) { return web.DownloadFile(Plain("/gateway"), target, 100000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so a length kept in one
    // would not survive this answer.
    Fault(std::string("path=") + c.path + "&bytes=2147483648&stream=1&count=1");
    CWebAccess web;
    std::string out;
    EXPECT_EQ(c.call(web, &out), CWebAccess::kTooLarge);
    // The output may hold a short message but not the part of the body read so far.
    EXPECT_EQ(out.size() < 1000, true) << out.size();
  }
  // The partial download is gone (it had already truncated the earlier answer).
  EXPECT_FALSE(platform::paths::FileExists(target));

  // Right at the cap is still whole; one byte more is refused before the file is touched.
  CWebAccess web;
  Fault("path=/gateway&bytes=5000&stream=1&count=1");
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), target, 5000), 1);
  EXPECT_TRUE(testsupport::ReadFile(target) == Pattern(5000));
  Fault("path=/gateway&bytes=5001&stream=1&count=1");
  EXPECT_EQ(web.DownloadFile(Plain("/gateway"), target, 5000), CWebAccess::kTooLarge);
  // The pattern from the successful download is still there, which shows that the refused answer
  // did not touch the file.
  EXPECT_TRUE(testsupport::ReadFile(target) == Pattern(5000));
  // In mode 0 no answer digest is demanded, so only the size decides. 65536 bytes still arrive
  // whole through GetChecked.
  UseMode(0);
  CWebAccess unchecked;
  std::string out;
  Fault("path=/config&bytes=65536&stream=1&count=1");
  EXPECT_EQ(unchecked.GetChecked(Plain("/config"), &out), 1);
  EXPECT_TRUE(out == Pattern(65536));
}

// A throwaway authority and a server certificate for 127.0.0.1, made per run.
struct TestCertificates {
  std::string caFile;
  LabWebServices::Tls server;
};

// Creates a self-signed authority, a server key with its request, and a certificate signed by that
// authority. The steps are chained because each needs files from the one before, and the first
// failure ends the chain. The address goes in through san.cnf at signing, because clients match an
// IP address against the alternative names. The paths are filled in even when a step failed, so
// the result must be checked before they are used.
bool MakeCertificates(const std::string& folder, TestCertificates* certs) {
  auto run = [](std::vector<std::string> argv) { return testsupport::Run(argv, {}, 30000).exitCode == 0; };
  const std::string ca = folder + "/ca";
  const std::string server = folder + "/server";
  if (!testsupport::WriteFile(folder + "/san.cnf", "subjectAltName=IP:127.0.0.1\n")) return false;
  bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Quorlane Lab Test CA"}) &&
            run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 server + ".key", "-out", server + ".csr", "-subj", "/CN=127.0.0.1"}) &&
            run({"openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                 "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", folder + "/san.cnf"});
  certs->caFile = ca + ".pem";
  certs->server = {server + ".pem", server + ".key"};
  return ok;
}

class SecureWebAccessTest : public WebAccessTest {
 protected:
  void SetUp() override {
    WebAccessTest::SetUp();
    ASSERT_TRUE(MakeCertificates(root_.path(), &certs_));
    secureLab_ = std::make_unique<LabWebServices>(root_.Join("secure"), &certs_.server);
    ASSERT_TRUE(secureLab_->Started());
    ASSERT_GT(secureLab_->HttpsPort(), 0);
  }
  void TearDown() override {
    secureLab_.reset();
    WebAccessTest::TearDown();
  }
  // The secure lab is given a pointer into certs_, so certs_ is declared first and outlives it.
  TestCertificates certs_;
  std::unique_ptr<LabWebServices> secureLab_;
};

TEST_F(SecureWebAccessTest, TrustedAuthorityIsAcceptedAndRedirectsMayLeaveTls) {
  // The authority was made for this run, so no standard store knows it; without this setting the
  // request ends in 12045, as the next test shows.
  Settings().SetString("ExtraCAFile", certs_.caFile);
  std::vector<std::string> lines;
  std::mutex linesLock;
  platform::SetDebugOutputSink([&](const std::string& line) {
    // The lock allows log lines from more than one thread. The sink is removed before the lines
    // are read without it and before these locals end.
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back(line);
  });
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.GetPage(secureLab_->HttpsUrl("/page?bytes=5000"), &out), 1);
  EXPECT_EQ(out, Pattern(5000));
  // From https to the plain listener and its page.
  EXPECT_EQ(web.GetPage(secureLab_->HttpsUrl("/redirect?to=" + secureLab_->Url("/page%3Fbytes%3D7")), &out), 1);
  EXPECT_EQ(out, Pattern(7));
  platform::SetDebugOutputSink({});
  bool logged = false;
  for (const std::string& line : lines) logged = logged || line.find("Secure web request") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SecureWebAccessTest, UntrustedOrMisnamedCertificateIsRefused) {
  CWebAccess web;
  std::string out;
  EXPECT_EQ(web.GetPage(secureLab_->HttpsUrl("/page"), &out), 12045);
  EXPECT_EQ(out, platform::SystemMessage(12045));

  // An extra authority file that cannot be loaded adds nothing.
  Settings().SetString("ExtraCAFile", root_.Join("missing-ca.pem"));
  EXPECT_EQ(web.GetPage(secureLab_->HttpsUrl("/page"), &out), 12045);

  Settings().SetString("ExtraCAFile", certs_.caFile);
  const std::string byName = "https://localhost:" + std::to_string(secureLab_->HttpsPort()) + "/page";
  EXPECT_EQ(web.GetPage(byName, &out), 12038);
  // All three attempts failed during the handshake, before a request was sent.
  EXPECT_EQ(secureLab_->Count("/page"), 0);
}

// A peer that sends a byte every 200 ms never trips the stall watch; the
// whole-request deadline ends the request, and a stop ends it at once.
TEST_F(WebAccessTest, TricklingPeerEndsAtTheDeadlineOrTheStop) {
  testsupport::TricklePeer peer(200);
  ASSERT_NE(0, peer.Port());
  std::string out;
  CWebAccess web;
  web.SetDeadline(1500);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(12002, web.GetPage(peer.Url("/page"), &out));
  auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound rules out an early failure for some other reason, with 100 ms of slack; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  // The default deadline (minutes) would hold this one; the stop does not wait for it.
  CWebAccess slow;
  int result = 0;
  // The thread writes result and out, so both are read only after the join.
  std::thread request([&] { result = slow.PostForm(peer.Url("/results"), "a=1", &out); });
  // Gives the post time to connect, so that the stop hits a running request; the count of two
  // accepted connections below confirms it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  begun = std::chrono::steady_clock::now();
  CWebAccess::BeginStop();
  request.join();
  took = std::chrono::steady_clock::now() - begun;
  CWebAccess::EndStop();
  EXPECT_EQ(12017, result);
  EXPECT_EQ(platform::SystemMessage(12017), out);
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(2, peer.Accepted());
  // After the stop requests work again.
  EXPECT_EQ(1, web.GetPage(lab_->Url("/page?bytes=10"), &out));
}

}  // namespace

namespace {

// The services written as IPv6 literals, with and without a scheme: every
// operation reaches them, the digests hold, and a family set on the object is
// kept to (the literal's own family works, the other one is never tried).
TEST_F(WebAccessTest, ServicesAtAnIpv6Literal) {
  LabWebServices six(root_.Join("six"), nullptr, {"::1", {}});
  ASSERT_TRUE(six.Started()) << "lab web services on ::1";
  ASSERT_TRUE(testsupport::WriteFile(six.DataFolder() + "/config/AGC.bin", kConfig));
  // The brackets keep the port apart from the colons of the address.
  const std::string plain = "[::1]:" + std::to_string(six.HttpPort());
  CWebAccess web;
  std::string out;

  EXPECT_EQ(web.GetChecked(plain + "/config?a=1", &out), CWebAccess::kSuccess) << out;
  EXPECT_EQ(out, kConfig);
  EXPECT_EQ(six.LastQuery("/config"), "a=1");
  EXPECT_EQ(six.LastDigestOk("/config"), 1);

  EXPECT_EQ(web.PostForm(six.Url("/results"), "type=x&x.a=1", &out), CWebAccess::kSuccess) << out;
  EXPECT_EQ(six.LastBody("/results"), "type=x&x.a=1");
  EXPECT_EQ(six.LastDigestOk("/results"), 1);
  EXPECT_EQ(web.PostMultipart(plain + "/failure", "--ABC123--\r\n", &out), CWebAccess::kSuccess) << out;
  EXPECT_EQ(six.Count("/failure"), 1);

  const std::string target = root_.Join("gateway.ini");
  ASSERT_EQ(web.DownloadFile(plain + "/gateway?agent=0", target), CWebAccess::kSuccess);
  EXPECT_EQ(testsupport::ReadFile(target).rfind("[gateway]\r\nip_address=::1\r\n", 0), 0u)
      << "the service saw the agent over IPv6";

  EXPECT_EQ(web.GetPage(six.Url("/page?bytes=1000"), &out), CWebAccess::kSuccess) << out;
  EXPECT_EQ(out, Pattern(1000));

  web.SetFamily(platform::IpFamily::V6);
  EXPECT_EQ(web.GetPage(six.Url("/page?bytes=10"), &out), CWebAccess::kSuccess) << out;
  // The family stays set on the object until changed. A literal of the other family gives the same
  // number as a refused connection.
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=10"), &out), 12029) << "an IPv4 literal over IPv6";
  web.SetFamily(platform::IpFamily::V4);
  EXPECT_EQ(web.GetPage(six.Url("/page?bytes=10"), &out), 12029) << "an IPv6 literal over IPv4";
  EXPECT_EQ(web.GetPage(lab_->Url("/page?bytes=10"), &out), CWebAccess::kSuccess) << out;
  // The two are the 1000-byte page and the 10-byte page over V6; the attempt over V4 never
  // arrived.
  EXPECT_EQ(six.Count("/page"), 2);
}

}  // namespace
