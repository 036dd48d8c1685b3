// The lab web services themselves: what other tests and the demo rely on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "LabWebServices.h"
#include "agent/server/CMD5Checksum.h"
#include "support/Process.h"
#include "support/TempRoot.h"
#include "support/LoopbackListener.h"

namespace {

using servertest::LabWebServices;

// The client connects to IPv4 loopback, so this helper suits a lab started with the default
// address. The result is empty when no answer comes, and most callers below read it without a
// check.
httplib::Result Get(const LabWebServices& lab, const std::string& path, const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", lab.HttpPort());
  client.set_read_timeout(10);
  return client.Get(path.c_str(), headers);
}

// The body is sent as given, without encoding, so a digest computed over the same string matches
// the bytes posted.
httplib::Result Post(const LabWebServices& lab, const std::string& path, const std::string& body,
                     const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", lab.HttpPort());
  client.set_read_timeout(10);
  return client.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
}

// A missing agent number or 0 takes the next free id, counting from 1000; a number that was given,
// such as 55, is answered unchanged.
TEST(LabWebServicesTest, GatewayAssignsIdsAndAnswersItsSettings) {
  testsupport::TempRoot root;
  LabWebServices lab(root.path());
  ASSERT_TRUE(lab.Started());
  EXPECT_NE(Get(lab, "/gateway?agent=0")->body.find("agent_id=1000\r\n"), std::string::npos);
  EXPECT_NE(Get(lab, "/gateway")->body.find("agent_id=1001\r\n"), std::string::npos);
  EXPECT_NE(Get(lab, "/gateway?agent=55")->body.find("agent_id=55\r\n"), std::string::npos);

  // Settings made here shape later gateway answers. Names starting with "extra." lose that prefix
  // and follow the agent id, %5C0 arrives as a backslash and a zero, and an empty country is still
  // written as a line.
  lab.Control("/lab/gateway?isp=unknown&country=&profile=7&ip_address=192.0.2.9&extra.region=north&extra.x=%5C0");
  EXPECT_EQ(Get(lab, "/gateway?agent=55")->body,
            "[gateway]\r\nip_address=192.0.2.9\r\nisp=unknown\r\ncountry=\r\nprofile=7\r\nagent_id=55\r\n"
            "region=north\r\nx=\\0\r\n");
  EXPECT_EQ(lab.LastQuery("/gateway"), "agent=55");
}

using testsupport::HasIpv6Loopback;

// A failure comes back as a text naming the host, so a test can expect it, as the IPv4 check below
// does, or see it in the failure message.
std::string GatewayOver(const std::string& host, int port) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto result = client.Get("/gateway?agent=7");
  return result ? result->body : "no answer over " + host;
}

// --bind ::1 answers over IPv6 only; --bind :: over both families, and the
// gateway names an IPv4 client's address as IPv4, not IPv4-mapped.
TEST(LabWebServicesTest, ListensOnIpv6AndOnBothFamiliesWithDoubleColon) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine's loopback has no ::1";
  testsupport::TempRoot root;
  // Each lab gets its own subfolder, since both would otherwise write the same salt file and data
  // folder.
  LabWebServices v6(root.path() + "/v6", nullptr, {"::1", {}});
  ASSERT_TRUE(v6.Started());
  EXPECT_NE(GatewayOver("::1", v6.HttpPort()).find("ip_address=::1\r\n"), std::string::npos);
  EXPECT_EQ(GatewayOver("127.0.0.1", v6.HttpPort()), "no answer over 127.0.0.1");

  LabWebServices both(root.path() + "/both", nullptr, {"::", {}});
  ASSERT_TRUE(both.Started());
  EXPECT_NE(GatewayOver("::1", both.HttpPort()).find("ip_address=::1\r\n"), std::string::npos);
  EXPECT_NE(GatewayOver("127.0.0.1", both.HttpPort()).find("ip_address=127.0.0.1\r\n"), std::string::npos);
  // One request came over each family, and both are counted in the same record.
  EXPECT_EQ(both.Count("/gateway"), 2);
}

TEST(LabWebServicesTest, DownloadsCarryTheSaltedDigestAndStayInTheirFolder) {
  testsupport::TempRoot root;
  LabWebServices lab(root.path());
  ASSERT_TRUE(lab.Started());
  // The literal is split because the E after \x7f is a hex digit and would be read as part of the
  // escape. The length of 7 keeps the zero byte and the two bytes after it.
  const std::string program("\x7f" "ELF\0\1\2", 7);
  ASSERT_TRUE(testsupport::WriteFile(lab.DataFolder() + "/update/update.ini", "[SoftwareUpdate]\r\n"));
  ASSERT_TRUE(testsupport::WriteFile(lab.DataFolder() + "/update/QuorlaneAgent", program));
  // This file lies two levels above the update folder, exactly where ../../secret points. Because
  // it exists, the 404 below shows that the path is refused, not that the file is missing.
  ASSERT_TRUE(testsupport::WriteFile(root.Join("secret"), "x"));

  httplib::Result ini = Get(lab, "/update?rand=1");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->body, "[SoftwareUpdate]\r\n");
  // The digest covers the body followed by the salt. Without a filename the answer is update.ini,
  // and the rand parameter does not change it.
  EXPECT_EQ(ini->get_header_value("Content-MD5"), CMD5Checksum::GetMD5("[SoftwareUpdate]\r\n" + servertest::TestSalt()));
  httplib::Result file = Get(lab, "/update?filename=QuorlaneAgent");
  EXPECT_EQ(file->body, program);
  EXPECT_EQ(file->get_header_value("Content-MD5"), CMD5Checksum::GetMD5(program + servertest::TestSalt()));
  EXPECT_EQ(Get(lab, "/update?filename=../../secret")->status, 404);
  EXPECT_EQ(Get(lab, "/config")->status, 404);
}

TEST(LabWebServicesTest, RequestDigestsAreCheckedAndRequiredOnDemand) {
  testsupport::TempRoot root;
  const std::string body = "type=t&t.columns=a&t.data=%271%27";
  const std::string good = CMD5Checksum::GetMD5(body + servertest::TestSalt());
  LabWebServices lab(root.path());
  ASSERT_TRUE(lab.Started());
  EXPECT_EQ(Post(lab, "/uptime", body)->status, 200);
  EXPECT_EQ(Post(lab, "/uptime", body, {{"Content-MD5", good}})->status, 200);
  EXPECT_EQ(lab.LastDigestOk("/uptime"), 1);
  // The first digit is replaced by a different one, 0 by 1 and any other by 0, so the digest is
  // certainly wrong but keeps its length and hex form.
  EXPECT_EQ(Post(lab, "/uptime", body, {{"Content-MD5", (good[0] == '0' ? "1" : "0") + good.substr(1)}})->status, 403);
  EXPECT_EQ(lab.LastDigestOk("/uptime"), 0);
  EXPECT_EQ(lab.Count("/uptime"), 3);  // refused posts are recorded too
}

// Once decoded, row 1 is 'a,b',\0, row 2 is empty, and row 3 is 'it''s, a line end, x' and '5'. A
// comma or line end inside quotes belongs to the value, and a doubled apostrophe stands for one.
// The empty row still counts, so the last values are found in row 3.
TEST(LabWebServicesTest, ResultsBodyIsDecodedIntoCells) {
  testsupport::TempRoot root;
  LabWebServices lab(root.path());
  ASSERT_TRUE(lab.Started());
  // Values holding a comma, an apostrophe and a line end, an empty row, a bare \0.
  const std::string body =
      "type=test.dns&test.dns.columns=host%2Cms&test.dns.data=%27a%2Cb%27%2C%5C0%0D%0A%0D%0A%27it%27%27s%0D%0Ax%27%2C%275%27";
  ASSERT_EQ(Post(lab, "/environment", body)->status, 200);
  auto cell = [&](int row, const char* column) {
    return lab.Control("/lab/requests/last?what=cell&path=/environment&table=test.dns&row=" + std::to_string(row) +
                       "&column=" + column);
  };
  EXPECT_EQ(cell(1, "host"), "a,b");
  EXPECT_EQ(cell(1, "ms"), "\\0");
  EXPECT_EQ(cell(3, "host"), "it's\r\nx");
  EXPECT_EQ(cell(3, "ms"), "5");
  // The status is read here because an absent cell and an empty one could both return an empty
  // body; the cell of the empty row answers 404.
  int status = 0;
  lab.Control("/lab/requests/last?what=cell&path=/environment&table=test.dns&row=2&column=host", &status);
  EXPECT_EQ(status, 404);
  EXPECT_NE(lab.Control("/lab/requests?path=/environment").find("\"columns\":[\"host\",\"ms\"]"), std::string::npos);
}

// The child is started directly because LabWebServices does not pass --require-digest, and its
// destructor does not report the exit code checked here.
TEST(LabWebServicesTest, StopsCleanlyOnSigtermWhileAnAnswerIsDelayed) {
  testsupport::TempRoot root;
  ASSERT_TRUE(testsupport::WriteFile(root.Join("salt"), servertest::TestSalt()));
  testsupport::Child child({std::string(QUORLANE_BIN_DIR) + "/lab-webservices", "--data", root.Join("lab"),
                            "--salt-file", root.Join("salt"), "--require-digest"});
  ASSERT_TRUE(child.WaitForOutput("listening http", 10000));
  const int port = servertest::ListeningPort(child.Out(), "http");
  ASSERT_GT(port, 0);
  httplib::Client control("127.0.0.1", port);
  // Requests for /page are now held for 60 seconds, far longer than the stop may take below.
  ASSERT_TRUE(control.Get("/lab/fault?path=/page&delay_ms=60000"));
  // Digests are required: a post without one is refused, a file download is not.
  EXPECT_EQ(control.Post("/results", "a=1", "application/x-www-form-urlencoded")->status, 403);
  // Asking for /update without a filename falls under the digest rule, while the named file passes
  // it and fails merely for being absent.
  EXPECT_EQ(control.Get("/update")->status, 403);
  EXPECT_EQ(control.Get("/update?filename=absent")->status, 404);

  std::thread pending([&] {
    httplib::Client slow("127.0.0.1", port);
    // The read timeout is shorter than the delay, so this thread ends even if the lab does not
    // stop, and the join below cannot hang on the full delay.
    slow.set_read_timeout(30);
    slow.Get("/page");
  });
  // The pause gives the slow request time to reach the lab, so that the signal arrives while an
  // answer is held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child.Signal(SIGTERM);
  testsupport::ProcessResult result;
  // Stopping within 5 seconds shows that the 60-second delay is cut short. The check does not end
  // the test on failure, because leaving before the join would destroy a running thread object and
  // abort the program.
  EXPECT_TRUE(child.Wait(5000, &result));
  EXPECT_EQ(result.exitCode, 0);
  pending.join();
  EXPECT_NE(child.Out().find("stopped"), std::string::npos);
}

}  // namespace
