// The time columns of result rows: the corrected clock's time, formatted
// "%Y-%m-%d %H:%M:%S" in UTC ("gmt_time") and in local time ("local_time").
#pragma once
#include <ctime>
#include <string>

class DatabasePost;

std::string FormatResultTime(const std::tm& fields);
// Writes "gmt_time" and "local_time" of row `row` from the corrected clock.
void WriteResultTimes(DatabasePost& store, const std::string& table, int row);
// The times and the common "agent_session_id" and "agent_id" of a module's result row.
void StampResultRow(DatabasePost& store, const std::string& table, int row);
// The section's "DBEntry1", "DBEntry2", ... pairs "column:value" as cells of the
// row, up to the first empty one; an entry without ":" adds nothing.
void WriteDbEntries(DatabasePost& store, const std::string& table, const std::string& section, int row);
