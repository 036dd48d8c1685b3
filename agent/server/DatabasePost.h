// The process's results store: named tables of result rows plus the common
// values (identity, network facts, clock offset) that every post carries.
// Every operation holds the store's lock for its whole duration.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"

enum CommonKind { kCommonText = 0, kCommonULong = 2, kCommonDouble = 3, kCommonInt64 = 4 };

struct CommonValue {
  std::u16string text;
  int kind = kCommonText;
  int flag = 0;  // kept for the caller (1: came from the gateway service)
};

class DatabasePost : public CReporter {
 public:
  using CommonMap = std::map<std::string, CommonValue>;
  // The text that stands for "no value": stored bare, never quoted.
  static const std::u16string kNoValue;

  DatabasePost();

  void SetCommonText(const std::string& name, const std::u16string& text, int kind, int flag);
  void SetCommonULong(const std::string& name, std::uint32_t value, int flag);
  void SetCommonInt64(const std::string& name, std::int64_t value, int flag);
  std::u16string GetCommonText(const std::string& name) const;
  long GetCommonLong(const std::string& name) const;
  std::int64_t GetCommonInt64(const std::string& name) const;
  void RemoveCommon(const std::string& name);
  CommonMap CopyCommon() const;

  // Rows count from 1. A new table always starts with one row, whatever row
  // was asked for; a shorter table is padded with empty rows.
  void SetResult(const std::string& table, int row, const std::string& column, const std::u16string& text,
                 bool useCommon);
  void SetResultLong(const std::string& table, int row, const std::string& column, std::int32_t value,
                     bool useCommon);
  void SetResultDouble(const std::string& table, int row, const std::string& column, double value,
                       bool useCommon);
  void SetResultInt64(const std::string& table, int row, const std::string& column, std::int64_t value,
                      bool useCommon);
  // The stored text without its apostrophes; empty when table, row or column is missing.
  std::u16string GetResult(const std::string& table, int row, const std::string& column) const;
  // Rows of a table (0 when it does not exist).
  int RowCount(const std::string& table) const;
  // An empty name drops every table.
  void ClearTable(const std::string& name);
  // The form body of the whole store ("type=...&<table>.columns=...&<table>.data=...").
  std::string BuildPostBody() const;

 private:
  using Row = std::map<std::string, std::u16string>;
  void SetResultLocked(const std::string& table, int row, const std::string& column, std::u16string text,
                       bool useCommon);

  mutable std::mutex lock_;
  CommonMap common_;
  std::map<std::string, std::vector<Row>> tables_;
};

// The process's one results store.
DatabasePost& ResultsStore();
