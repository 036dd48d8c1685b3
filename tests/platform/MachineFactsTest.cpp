// The os-release reading behind the environment report's operating system text.
#include <gtest/gtest.h>

#include "platform/machine_facts.h"

namespace {

// Quotes of either kind are removed and a backslash before a quote is resolved, so \"hi\" reads as
// "hi". The key has to match as a whole: MY_PRETTY_NAME does not count as PRETTY_NAME.
TEST(MachineFacts, OsReleaseValuesAreUnquotedAsTheShellWould) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"MY_PRETTY_NAME=\"not this\"\nNAME=x\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, platform::OsReleaseValue(c.text, "PRETTY_NAME")) << c.text;
}

}  // namespace
