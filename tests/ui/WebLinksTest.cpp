// The tray opens web pages only, whatever a message or the configuration names.
#include "agent/ui/WebLinks.h"

#include <gtest/gtest.h>

namespace {

// Runs one table of links through both overloads of IsWebLink, narrow and UTF-16, so the two have
// to agree on each case. The refused rows cover other schemes, missing schemes, empty hosts and a
// line break inside an otherwise good link.
TEST(WebLinks, OnlyHttpAndHttpsLinksWithAHostAreOpened) {
  struct Case {
    const char* link;
    bool web;
  } cases[] = {
      {"http://127.0.0.1/help", true},
      {"https://example.test/a b?x=1#y", true},
      {"HTTPS://example.test", true},
      {"http://[::1]:8080/results?agent_id=1", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"smb://server/share", false},
      {"/usr/bin/xterm", false},
      {"example.test/page", false},
      {"http:/example.test", false},
      {"http:///etc/passwd", false},
      {"https://", false},
      {"http://example.test/\nfile:///x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(weblinks::IsWebLink(std::string(c.link)), c.web) << c.link;
    // Each char becomes one UTF-16 unit, which is right only while the table stays ASCII.
    std::u16string wide(c.link, c.link + std::char_traits<char>::length(c.link));
    EXPECT_EQ(weblinks::IsWebLink(wide), c.web) << c.link;
  }
}

}  // namespace
