// English texts of the resource library (Resource.so and Resource_EN.so,
// language block 080904e4). One row per number: {number, text}.
//
// Rules for every language (checked by tests/resource):
// - every number the agent uses is present and not empty;
// - a format has exactly the conversions its caller passes, in the same order:
//   1003, 1004 "%s %s %s %s"; 1015 "%s"; 1019 "%d %d"; 1020 "%s %s";
//   1041 to 1044 and 1049 "%d"; 1045 "%d %d"; 1200 to 1202 "%s"; 1203 "%s %s";
//   no other text has any "%";
// - no text contains "|" (the field separator of "SHOW_BALLOON" and "SHOW_MSG");
// - 1026 ends with a blank: 1027 or 1028 is appended to it directly.
#include <iterator>

#include "ResourceTables.h"

namespace quorlane::resource {
namespace {

constexpr Text kTexts[] = {
    // Tray menu item "test now"
    {1001, u"Show test progress"},  // while a test runs
    {1002, u"Test now"},            // when idle
    // Tray tooltip: base tooltip, average download and upload of the last good test
    // (each with its unit), local time of that test
    {1003, u"%s\nAverage download (last test): %s\nAverage upload (last test): %s\nLast test: %s"},
    {1004, u"%s\nNo Internet connection found\nAverage download (last test): %s\nAverage upload (last test): %s\nLast test: %s"},
    {1005, u"Quorlane Agent cannot reach its servers. Please check your Internet connection."},
    {1006, u"Quorlane Agent"},
    // Test status dialog, status line at the end of a run
    {1007, u"Tests complete. Click \"View results\" to register and see your results."},
    {1008, u"Tests complete. Click \"View results\" to see your results."},
    {1009, u"Tests complete."},
    // Refusals of a forced test run
    {1010, u"The tests cannot run: this computer has no agent ID yet or no route to the Internet."},
    {1011, u"The tests cannot run: the clock is not synchronised yet or the connection details are incomplete."},
    {1012, u"There are no tests to run at the moment, or the agent is busy. Please try again later."},
    {1013, u"The tests cannot run: the latest test configuration could not be retrieved."},
    // Scheduler balloons
    {1014, u"You are connected to the Internet. Your Internet provider could not be identified."},
    {1015, u"You are connected to the Internet through %s."},
    {1016, u"This computer is now registered. The first tests will start shortly."},
    {1017, u"This computer could not be registered. Quorlane Agent will try again later."},
    {1018, u"Do you want to stop Quorlane Agent? No tests will run until it is started again."},
    // About dialog: agent id and profile; agent version and line speed library version
    {1019, u"Agent ID: %d\nProfile: %d"},
    {1020, u"Version %s (line speed library %s)"},
    // Test status dialog
    {1021, u"Quorlane Agent - Test status"},
    {1022, u"Close"},
    {1023, u"View results"},
    {1024, u"No test is running."},
    {1025, u"The tests could not be run. Open the test status window for details."},
    {1026, u"The online tests are complete. "},
    {1027, u"Click here to register and see your results."},
    {1028, u"Click here to see your results."},
    {1029, u"No results page has been set up, so the results cannot be shown."},
    // Module display names
    {1030, u"Ping"},
    {1031, u"DNS lookup"},
    {1032, u"Web page download"},
    {1033, u"Line speed"},
    // Start-up failures
    {1034, u"Quorlane Agent could not read its settings. Please reinstall the agent."},
    {1035, u"Quorlane Agent could not load its configuration."},
    // Results and registration pages
    {1036, u"The address of the results page is not known yet. Please try again later."},
    {1037, u"This computer has no agent ID yet, so there are no results to show. Please try again later."},
    {1038, u"The address of the registration page is not known yet. Please try again later."},
    {1039, u"This computer has no agent ID yet, so it cannot be registered. Please try again later."},
    {1040, u"The Internet cannot be reached. Please check your connection."},
    // Module descriptions, formatted with the test instance number
    {1041, u"Running ping test %d..."},
    {1042, u"Running DNS test %d..."},
    {1043, u"Running web page test %d..."},
    {1044, u"Running line speed test %d..."},
    // Line speed retry: test instance, attempts made so far
    {1045, u"Line speed test %d: trying again (attempts so far: %d)..."},
    // Traceroute display name and description
    {1047, u"Traceroute"},
    {1049, u"Running traceroute test %d..."},
    // Settings dialog: the service did not save the settings
    {1051, u"Your settings cannot be saved: the Quorlane Agent service is not running or did not answer."},
    // Units of the figures the tray shows: a number already in the locale's format
    {1200, u"%s Mbit/s"},
    {1201, u"%s Gbit/s"},
    {1202, u"%s ms"},
    // A line of figures: label, value
    {1203, u"%s: %s"},
    // Connection details dialog
    {1204, u"Connection details"},
    {1205, u"This computer"},
    {1206, u"Interface"},
    {1207, u"Link speed"},
    {1208, u"unknown"},
    {1209, u"Local address"},
    {1210, u"DNS servers"},
    {1211, u"none found"},
    {1212, u"Internet connection"},
    {1213, u"Asking the Quorlane Agent service..."},
    {1214, u"Not available: the Quorlane Agent service is not connected."},
    {1215, u"Not available: the Quorlane Agent service did not answer."},
    {1216, u"Internet provider"},
    {1217, u"Public address"},
    {1218, u"Average download speed (last test)"},
    {1219, u"Average upload speed (last test)"},
    {1220, u"Ping (last test)"},
    {1221, u"Last test"},
    {1222, u"Latency when idle"},
    {1223, u"Latency under load"},
    {1224, u"No line speed test has been run yet."},
    // Plot of the last 30 days
    {1225, u"Download speed, daily median of the last 30 days"},
    {1226, u"Mbit/s"},
    {1227, u"No speed history: the service is not connected."},
    {1228, u"No download speeds measured in the last 30 days."},
    {1229, u"No speed history: the service did not answer."},
    // Test status dialog: the figures of the test that just ended, and the status line before the first test
    {1230, u"Results of this test"},
    {1231, u"Download"},
    {1232, u"Upload"},
    {1233, u"Ping"},
    {1234, u"DNS lookup"},
    {1235, u"Web page"},
    {1236, u"Preparing the tests..."},
    // A page that could not be opened: the link to copy follows the text
    {1237, u"The page could not be opened: no web browser was found. Copy this link into a web browser:"},
    {1238, u"Copy link"},
    // Settings dialog: title and the four message preferences
    {1239, u"Quorlane Agent settings"},
    {1240, u"Show message when new ISP connection is detected"},
    {1241, u"Warn me when my ISP is down or unresponsive"},
    {1242, u"Allow occasional messages about Internet performance"},
    {1243, u"Show message each time online tests are performed"},
    // Results page: the clock could not be synchronised
    {1244, u"Cannot contact NTP time sync servers. Results cannot be displayed at this time."},
};

// Labels of menu 101: the popup's title by menu number, the items by command id.
constexpr Text kMenuTexts[] = {
    {101, u"Quorlane Agent"},
    {32773, u"Test now"},
    {40001, u"View my results"},
    {32785, u"Register this computer"},
    {32779, u"Connection details..."},
    {32787, u"Resume testing"},
    {32788, u"Pause for 5 minutes"},
    {32789, u"Pause for 30 minutes"},
    {32790, u"Pause for 2 hours"},
    {32791, u"Pause for 45 days"},
    {40002, u"Settings..."},
    {32783, u"Check for a new version"},
    {32776, u"Show status"},
    {40004, u"Install the service"},
    {57664, u"About Quorlane Agent..."},
    {8, u"Exit"},
};

}  // namespace

extern const Language kLanguage = {kTexts, std::size(kTexts), kMenuTexts, std::size(kMenuTexts)};

}  // namespace quorlane::resource
