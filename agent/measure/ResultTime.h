// The time columns of result rows: the corrected clock's time, formatted
// "%Y-%m-%d %H:%M:%S" in UTC ("gmt_time") and in local time ("local_time").
#pragma once
#include <ctime>
#include <string>

class DatabasePost;

std::string FormatResultTime(const std::tm& fields);
// Writes "gmt_time" and "local_time" of row `row` from the corrected clock.
void WriteResultTimes(DatabasePost& store, const std::string& table, int row);
