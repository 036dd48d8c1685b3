#include "agent/measure/CHTTPTestModule.h"

#include <gtest/gtest.h>

#include "LabWebServices.h"
#include "MeasureFixture.h"
#include "agent/measure/HtmlObjects.h"

namespace {

using measuretest::MeasureFixture;
using Objects = std::vector<std::string>;
using namespace std::string_literals;

TEST(HtmlObjectsTest, BaseAddress) {
  struct Case {
    const char* page;
    const char* base;
  } const cases[] = {
      {"http://h/dir/index.html", "http://h/dir"}, {"http://h/dir", "http://h/dir"},
      {"http://h/dir/", "http://h/dir"},           {"http://h.example.com", "http://h.example.com"},
      {"http://h/", "http://h"},                   {"https://h/a/b/c.php?x=1", "https://h/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.base, html::BaseAddress(c.page)) << c.page;
}

TEST(HtmlObjectsTest, FindsObjectsTheWayTheRulesSay) {
  const std::string dirPage = "http://h/dir";
  struct Case {
    const char* name;
    std::string page;
    std::string address;
    Objects objects;
  } const cases[] = {
      {"same folder as the page file", R"(<img src="a.gif">)", "http://h/x/index.html", {"http://h/x/a.gif"}},
      {"rooted path joins the base, not the server root", R"(<img src="/img/b.png">)", dirPage,
       {"http://h/dir/img/b.png"}},
      {"extension longer than 5 after the last dot", R"(<script src="script.js?v=1">)", dirPage, {}},
      {"five-letter extension", R"(<img src="photo.jpeg">)", dirPage, {"http://h/dir/photo.jpeg"}},
      {"no extension", R"(<img src="image">)", dirPage, {}},
      {"quote more than 8 after src=", "<img src=     \"a.gif\">", dirPage, {}},
      {"quote 8 after the start of src=", "<img src=    \"a.gif\">", dirPage, {"http://h/dir/a.gif"}},
      {"letters in any case", R"(<IMG SrC="a.gif">)", dirPage, {"http://h/dir/a.gif"}},
      {"absolute and www kept", R"(<a src="HTTP://o/x.gif"><a src="www.o.com/y.png">)", dirPage,
       {"HTTP://o/x.gif", "www.o.com/y.png"}},
      {"a dot before the first slash is kept as it is", R"(<img src="../up/x.gif">)", dirPage, {"../up/x.gif"}},
      {"path without a dot first is joined", R"(<img src="img/x.gif">)", dirPage, {"http://h/dir/img/x.gif"}},
      {"duplicates kept in order", R"(src="b.gif" src="a.gif" src="b.gif")", dirPage,
       {"http://h/dir/b.gif", "http://h/dir/a.gif", "http://h/dir/b.gif"}},
      {"unterminated quote", R"(<img src="a.gif)", dirPage, {}},
      {"closing quote beyond 500", "src=\"" + std::string(496, 'x') + ".gif\"", dirPage, {}},
      {"closing quote at 500", "src=\"" + std::string(495, 'x') + ".gif\"", dirPage,
       {"http://h/dir/" + std::string(495, 'x') + ".gif"}},
      {"NUL bytes and multi-byte text", "src=\"\0a\xC3\xA9.gif\" src=\"\xE2\x82\xAC.png\""s, dirPage,
       {"http://h/dir/\0a\xC3\xA9.gif"s, "http://h/dir/\xE2\x82\xAC.png"}},
      {"src= at the very end", "<img src=", dirPage, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.objects, html::FindObjects(c.page, c.address));
  }
}

// A page of nothing but "src=" must cost its length, not its length squared:
// a quadratic search would run for hours here (the test's time-out catches it).
TEST(HtmlObjectsTest, TenMegabytesOfSrc) {
  for (const char* unit : {"src=", "SRC=\"", "src=\"x.gif"}) {
    std::string page;
    while (page.size() < 10 * 1024 * 1024) page += unit;
    EXPECT_TRUE(html::FindObjects(page, "http://h/").empty()) << unit;
  }
}

class HttpTest : public MeasureFixture {
 protected:
  void SetUp() override {
    MeasureFixture::SetUp();
    lab = std::make_unique<servertest::LabWebServices>(root.Join("lab"));
    if (!lab->Started()) GTEST_SKIP() << "lab web services did not start";
  }
  void TearDown() override {
    lab.reset();
    MeasureFixture::TearDown();
  }
  bool RunHttp(const std::string& section, TestRecord* record) {
    WriteConfig("[Test.HTTP.1.1]\n" + section);
    CHTTPTestModule module;
    module.Select(1);
    sent = received = 0;
    return module.Run(1, &sent, &received, record);
  }
  long Column(const char* name) { return CellLong("Test.HTTP", 1, name); }

  std::unique_ptr<servertest::LabWebServices> lab;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

TEST_F(HttpTest, PageAndObjectsWithinTheBudget) {
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=20000\nNoCache=1\n", &record))
      << Log();
  // a.gif, slow.jpg, img/b.png, photo.jpeg, missing.png, abs.gif
  EXPECT_EQ(6, Column("object_count"));
  EXPECT_EQ(5, Column("object_Success")) << "the missing object only counts as a failure";
  EXPECT_EQ(1000 + 2000 + 5000 + 20000 + 3000, Column("object_bytes"));
  EXPECT_GE(Column("object_ms"), 1000) << "the slow object";
  const long mainBytes = Column("main_bytes");
  EXPECT_GT(mainBytes, 100);
  EXPECT_EQ(mainBytes + 31000, Column("bytes"));
  EXPECT_EQ(Column("main_ms") + Column("object_ms"), Column("ms"));
  EXPECT_EQ(2, Column("connection_limit"));
  EXPECT_EQ(1, Column("nocache"));
  EXPECT_EQ(200, Column("status"));
  const double speed = CellDouble("Test.HTTP", 1, "speed");
  EXPECT_NEAR(static_cast<double>(Column("bytes")) / 1024 / (Column("ms") / 1000.0), speed, 0.01);
  EXPECT_GT(CellDouble("Test.HTTP", 1, "main_speed"), 0);
  EXPECT_EQ(7u * 512u, sent);
  EXPECT_EQ(static_cast<std::uint64_t>(Column("bytes")), received);
  EXPECT_NEAR(speed, record.result[0].average, 0.01);
  EXPECT_EQ(1u, record.flags);

  EXPECT_EQ(1, lab->Count("/site/img/b.png")) << "the rooted object under the page's folder";
  EXPECT_EQ(1, lab->Count("/site/abs.gif"));
  EXPECT_EQ(0, lab->Count("/site/far.gif"));
  EXPECT_EQ(0, lab->Count("/site/script.js"));
  EXPECT_NE(std::string::npos, lab->LastQuery("/site/a.gif").find("rnd=")) << "NoCache breaks caches";
  EXPECT_NE(std::string::npos, Log().find("Images for download 6"));
}

// An object answered with 200 whose body is cut off half-way is a failed
// object: none of its bytes count.
TEST_F(HttpTest, ObjectCutOffMidBodyCountsNoBytes) {
  ASSERT_EQ("fault set\r\n", lab->Control("/lab/fault?path=/site/photo.jpeg&drop=1"));
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=20000\n", &record)) << Log();
  EXPECT_EQ(1, lab->Count("/site/photo.jpeg"));
  EXPECT_EQ(6, Column("object_count"));
  EXPECT_EQ(4, Column("object_Success"));
  EXPECT_EQ(1000 + 2000 + 5000 + 3000, Column("object_bytes"));
  EXPECT_EQ(Column("main_bytes") + 11000, Column("bytes"));
  EXPECT_EQ(static_cast<std::uint64_t>(Column("bytes")), received);
}

TEST_F(HttpTest, ObjectBudget) {
  struct Case {
    const char* name;
    int maxDuration;
    long attempted;
  } const cases[] = {
      {"no time for objects", 0, 0},
      // a.gif, then the slow object (1000 ms) spends the budget.
      {"budget spent by the slow object", 500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = Log().size();
    TestRecord record;
    ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/index.html") + "\nMaxDuration=" + std::to_string(c.maxDuration) +
                            "\n",
                        &record));
    EXPECT_EQ(c.attempted, Column("object_count"));
    EXPECT_GT(Column("main_bytes"), 0);
    EXPECT_EQ(200, Column("status"));
    EXPECT_EQ(7u * 512u, sent) << "every object found counts";
    EXPECT_NE(std::string::npos, Log().find("Out of time for object download", logBefore));
  }
}

TEST_F(HttpTest, BinaryFileIsThePageAlone) {
  TestRecord record;
  ASSERT_TRUE(RunHttp("Server=" + lab->Url("/site/file.bin") + "\nMaxDuration=5000\nBinary=1\n", &record));
  EXPECT_EQ(100000, Column("main_bytes"));
  EXPECT_EQ(0, Column("object_ms"));
  EXPECT_EQ(0, Column("object_bytes"));
  EXPECT_EQ(0.0, CellDouble("Test.HTTP", 1, "object_speed"));
  EXPECT_GE(Column("main_ms"), 1) << "a fast page still took a millisecond";
  EXPECT_EQ(CellDouble("Test.HTTP", 1, "main_speed"), CellDouble("Test.HTTP", 1, "speed"));
  EXPECT_EQ(0, lab->Count("/site/a.gif"));
  EXPECT_EQ(512u, sent);
}

TEST_F(HttpTest, PageFailureEndsTheTest) {
  struct Case {
    const char* name;
    std::string server;
    int status;
  } const cases[] = {
      {"missing page", lab->Url("/site/nothing.html"), 404},
      {"nobody listening", "http://127.0.0.1:1/index.html", 12029},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecord record;
    EXPECT_FALSE(RunHttp("Server=" + c.server + "\nMaxDuration=5000\nNoCache=1\n", &record));
    EXPECT_EQ(c.status, Column("status"));
    EXPECT_EQ(c.status, record.errorCode);
    EXPECT_EQ(1u, record.flags);
    EXPECT_EQ(0, Column("main_bytes"));
    EXPECT_EQ(0, Column("connection_limit"));
    EXPECT_EQ(0, Column("nocache"));
    EXPECT_EQ(c.server, Cell("Test.HTTP", 1, "test"));
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, received);
  }
}

}  // namespace
