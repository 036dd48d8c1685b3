// What a household sees of the test set that just ran: its speeds, ping,
// DNS and web page times and latencies, read from the results store before it
// is posted and cleared, as the "TEST_RESULTS" message of the channel.
#pragma once
#include <ctime>
#include <string>

class DatabasePost;

// "TEST_RESULTS name=value|..."; the figures the set did not measure are left out.
std::u16string TestResultsMessage(const DatabasePost& results, std::time_t now);
