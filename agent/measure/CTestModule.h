// Base of the measurement modules: a module kind (its results table), the
// instance prefix it was selected under, and the one operation the test
// framework calls for each configured instance.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ip_address.h"

class DatabasePost;

// Minimum, maximum and average of one figure a module reports.
struct TestFigures {
  double minimum = 0;
  double maximum = 0;
  double average = 0;
};

// What a module returns for one instance. Each module says what its three
// figures and its flags mean; errorCode 0 is success.
struct TestRecord {
  TestFigures result[3];
  std::uint32_t flags = 0;
  std::int32_t errorCode = 0;
};

class CTestModule {
 public:
  // `description` is a format taking the instance number ("%d").
  CTestModule(std::string baseName, std::u16string displayName, std::u16string description);
  virtual ~CTestModule();
  CTestModule(const CTestModule&) = delete;
  CTestModule& operator=(const CTestModule&) = delete;

  // Runs instance n: reads the section GetName(true) + "." + n, writes row n
  // of its table, fills the record. The counters and the record are zero at
  // the call. False marks the test set as incomplete. It may throw.
  virtual bool Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived, TestRecord* record) = 0;
  // What the framework measures the next Run over: the row of the module's
  // table (the instance number, unless "AddressFamily" both added rows before
  // it) and the IP family; `familyColumn` when the setting was present.
  struct Pass {
    int row = 0;
    platform::IpFamily family = platform::IpFamily::V4;
    bool familyColumn = false;
  };
  void SetPass(const Pass& pass) { pass_ = pass; }
  // The row of this pass; without a pass (a module run on its own) the instance's.
  int ResultRow(int instance) const { return pass_.row > 0 ? pass_.row : instance; }
  platform::IpFamily Family() const { return pass_.family; }
  // True when the section's "AddressFamily" chose Family(); without the setting a module measures as it always did.
  bool FamilyAsked() const { return pass_.familyColumn; }
  // "ip_family" (4 or 6) in a row of this pass, when the setting asked for it.
  void StampFamily(DatabasePost& store, const std::string& table, int row) const;
  // True when this instance and family start a new test set (they do not
  // follow the previous call's): modules with rows of their own restart them.
  bool StartsNewSet(int instance);

  // Asks a running instance to end early (a stop or "CANCEL_TEST"); called
  // from another thread. Modules whose instances are short ignore it.
  virtual void Cancel() {}

  // False when already selected; otherwise the prefix becomes "<base>.<k>".
  bool Select(int k);
  void Reset();
  // The instance prefix (true) or the base name, which is also the table name (false).
  const std::string& GetName(bool prefix) const { return prefix ? prefix_ : baseName_; }
  int Selected() const { return selected_; }
  const std::u16string& DisplayName() const { return displayName_; }
  // The description with its "%d" replaced by the instance number; empty
  // when the module has no description.
  std::u16string Description(int instance) const;
  // The configuration section of instance n: the instance prefix, ".", n.
  std::string Section(int instance) const;

 private:
  std::string baseName_;
  std::string prefix_;
  std::u16string displayName_;
  std::u16string description_;
  int selected_ = 0;
  Pass pass_;
  int previousInstance_ = 0;
  platform::IpFamily previousFamily_ = platform::IpFamily::V6;
};
