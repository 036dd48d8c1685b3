// The words of the service-tray channel and the layout of their arguments.
// Words are compared exactly; numbers are decimal text.
#pragma once
#include <string>
#include <vector>

namespace msg {

// Tray to service.
inline constexpr const char16_t* kAgentPaused = u"AGENT_PAUSED";      // minutes
inline constexpr const char16_t* kAgentUnpaused = u"AGENT_UNPAUSED";
inline constexpr const char16_t* kCancelTest = u"CANCEL_TEST";
inline constexpr const char16_t* kTestNow = u"TEST_NOW";
inline constexpr const char16_t* kCheckSwVer = u"CHECKSWVER";
inline constexpr const char16_t* kBalloonClicked = u"BALLOON_CLICKED";  // URL
// Tray to service: the settings the tray's user changes. The store is the
// service's to write, so the tray asks. Argument "Name=0|Name=1|..." with names
// from kTraySettableSettings only and values 0 or 1; anything else refuses the
// whole message and nothing is written. Answer: "SETTINGS_SAVED" or
// "SETTINGS_REFUSED reason".
inline constexpr const char16_t* kSetSettings = u"SET_SETTINGS";
// Tray to service: what the connection details dialog shows. Answer:
// "CONNECTION_DETAILS" then "SPEED_HISTORY" (below).
inline constexpr const char16_t* kGetConnectionDetails = u"GET_CONNECTION_DETAILS";
// Both ways: the tray's exit command, and an end whose peer went away.
inline constexpr const char16_t* kQuit = u"QUIT";
// Service to tray.
inline constexpr const char16_t* kInitiateTests = u"INITIATE_TESTS";
inline constexpr const char16_t* kShowBalloon = u"SHOW_BALLOON";  // seconds|icon|text[|URL]
inline constexpr const char16_t* kShowMsg = u"SHOW_MSG";          // style|text
inline constexpr const char16_t* kBrowseTo = u"BROWSE_TO";        // URL
inline constexpr const char16_t* kStartingTest = u"STARTING_TEST";
inline constexpr const char16_t* kRegisterTest = u"REGISTER_TEST";  // key text (text may hold blanks)
inline constexpr const char16_t* kRunningTest = u"RUNNING_TEST";
inline constexpr const char16_t* kDisableTestNow = u"DISABLE_TESTNOW";
inline constexpr const char16_t* kPerformingTest = u"PERFORMING_TEST";  // key
inline constexpr const char16_t* kTestStatus = u"TEST_STATUS";          // text
inline constexpr const char16_t* kFinishedTest = u"FINISHED_TEST";
inline constexpr const char16_t* kEnableTestNow = u"ENABLE_TESTNOW";
inline constexpr const char16_t* kTestError = u"TEST_ERROR";  // text
inline constexpr const char16_t* kAgentInactive = u"AGENT_INACTIVE";  // "manual" or nothing
inline constexpr const char16_t* kAgentActive = u"AGENT_ACTIVE";      // "manual" or nothing
inline constexpr const char16_t* kManual = u"manual";
inline constexpr const char16_t* kSvcPoll = u"SVC_POLL";
inline constexpr const char16_t* kPersistentCommsFailure = u"PERSISTENT_COMMS_FAILURE";
// Answers to "SET_SETTINGS".
inline constexpr const char16_t* kSettingsSaved = u"SETTINGS_SAVED";
inline constexpr const char16_t* kSettingsRefused = u"SETTINGS_REFUSED";  // reason
// Answer to "GET_CONNECTION_DETAILS": "name=value|name=value|..." with the names
// below; a value never holds "|" or "=", an unknown figure is left out.
inline constexpr const char16_t* kConnectionDetails = u"CONNECTION_DETAILS";
// Follows "CONNECTION_DETAILS": the median download speed of each of the last
// 30 days that has results, oldest first: "YYYYMMDD:kbps,YYYYMMDD:kbps,..."
// (UTC days, kbit/s as whole numbers); empty when there are none.
inline constexpr const char16_t* kSpeedHistory = u"SPEED_HISTORY";
// Service to tray, after each test set has run and before "FINISHED_TEST":
// the figures of that set for the status dialog, "name=value|..." like
// "CONNECTION_DETAILS" (the speeds, ping and latencies with the same names,
// plus the DNS and web page times); a figure the set did not measure is left out.
inline constexpr const char16_t* kTestResults = u"TEST_RESULTS";

// The settings "SET_SETTINGS" may change.
inline constexpr const char* kTraySettableSettings[] = {"ShowConnectedBubble", "ShowNetDownBubble",
                                                        "ShowDynamicBubble", "ShowTestBubble",
                                                        "ShownRegistration"};

// Field names of "CONNECTION_DETAILS" and "TEST_RESULTS".
namespace detail {
inline constexpr const char16_t* kIsp = u"isp";                        // ISP name of the last gateway detection
inline constexpr const char16_t* kPublicAddress = u"public_ip";        // address the gateway service saw
inline constexpr const char16_t* kLastDownload = u"download_kbps";     // last line speed test
inline constexpr const char16_t* kLastUpload = u"upload_kbps";
inline constexpr const char16_t* kLastPing = u"ping_ms";               // decimal with a point
inline constexpr const char16_t* kLastTestTime = u"tested_utc";        // "YYYY-MM-DD HH:MM:SS"
inline constexpr const char16_t* kIdleLatency = u"idle_latency_ms";    // median before the load, when measured
inline constexpr const char16_t* kLoadedLatency = u"loaded_latency_ms"; // worse median of the two loaded phases
inline constexpr const char16_t* kDnsTime = u"dns_ms";                 // mean of the answered lookups
inline constexpr const char16_t* kPageTime = u"page_ms";               // mean of the pages fetched whole
}  // namespace detail

// Balloon icons of "SHOW_BALLOON".
enum BalloonIcon { kIconInformation = 1, kIconWarning = 2, kIconError = 3 };

// "WORD" alone, or "WORD argument".
std::u16string Compose(const std::u16string& word, const std::u16string& argument = {});
// "SHOW_BALLOON seconds|icon|text" and "|URL" when a URL is given.
std::u16string ShowBalloon(long seconds, int icon, const std::u16string& text, const std::u16string& url = {});
// "REGISTER_TEST key text".
std::u16string RegisterTest(const std::u16string& key, const std::u16string& text);

// The fields of a "|"-separated argument ("SHOW_BALLOON", "SHOW_MSG").
std::vector<std::u16string> BarFields(const std::u16string& argument);
// "key text" of "REGISTER_TEST": the key before the first blank, the text after it.
void SplitRegisterTest(const std::u16string& argument, std::u16string* key, std::u16string* text);

}  // namespace msg
