// Schedule and uptime dates in the registry: "%d/%m/%Y %H:%M GMT" in UTC.
#pragma once
#include <ctime>
#include <string>

class CReporter;

std::string FormatRegistryDate(std::time_t t);
// Splits on "/", " " and ":" and reads day, month, year, hour, minute (UTC).
// On failure `error` holds the corruption message that the caller logs.
bool ParseRegistryDateText(const std::string& text, std::time_t* out, std::string* error);
// What reading a stored date gave. Only Absent (no key, no value, empty text,
// not a text) and Corrupt may be replaced by a default: a store that could not
// be read (busy, damaged) still holds the value.
enum class StoredDate { Read, Absent, Corrupt, StoreError };

// Reads value `valueName` of the key "<agent key>\<name>" (the agent key itself
// when name is empty). A corrupt text and a store error are logged.
StoredDate ReadRegistryDate(const std::string& name, const std::string& valueName, std::time_t* out, bool verbose,
                            const CReporter* log = nullptr);
// As ReadRegistryDate; true only for Read.
bool ParseRegistryDate(const std::string& name, const std::string& valueName, std::time_t* out,
                       bool verbose, const CReporter* log = nullptr);
// Creates the key path and writes the date.
bool WriteRegistryDate(const std::string& keyPath, const std::string& valueName, std::time_t t,
                       bool verbose, const CReporter* log = nullptr);
