/*
 * Keeps the naming and per-pass state that the measurement modules share. The base name picks the
 * results table, while the prefix, changed by Select and restored by Reset, picks the
 * configuration sections: base "Test.Speed" selected as 2 reads instance 3 from "Test.Speed.2.3".
 * The pass set by the framework decides the row and family of the next Run.
 */
#include "agent/measure/CTestModule.h"

#include <utility>

#include "agent/server/DatabasePost.h"

// prefix_ copies the member baseName_, not the parameter, which has been moved from by then; this
// relies on baseName_ being declared first.
CTestModule::CTestModule(std::string baseName, std::u16string displayName, std::u16string description)
    : baseName_(std::move(baseName)),
      prefix_(baseName_),
      displayName_(std::move(displayName)),
      description_(std::move(description)) {}

CTestModule::~CTestModule() = default;

bool CTestModule::Select(int k) {
  if (selected_ != 0) return false;
  selected_ = k;
  prefix_ = baseName_ + "." + std::to_string(k);
  return true;
}

void CTestModule::Reset() {
  selected_ = 0;
  prefix_ = baseName_;
}

std::u16string CTestModule::Description(int instance) const {
  // The text comes from a resource library: substitute the one number
  // ourselves rather than hand the text to printf as a format.
  std::u16string text = description_;
  auto at = text.find(u"%d");
  if (at != std::u16string::npos) {
    std::string number = std::to_string(instance);
    text.replace(at, 2, std::u16string(number.begin(), number.end()));
  }
  return text;
}

std::string CTestModule::Section(int instance) const { return prefix_ + "." + std::to_string(instance); }

void CTestModule::StampFamily(DatabasePost& store, const std::string& table, int row) const {
  if (pass_.familyColumn) store.SetResultLong(table, row, "ip_family", static_cast<std::int32_t>(pass_.family), false);
}

// Each call records its instance and family, so call it once per Run. After 1 over IPv4, 1 over
// IPv6 and 2 over IPv4, a return to instance 1 gives true.
bool CTestModule::StartsNewSet(int instance) {
  // IPv4 is measured before IPv6 within an instance.
  const bool follows = instance > previousInstance_ ||
                       (instance == previousInstance_ && previousFamily_ == platform::IpFamily::V4 &&
                        pass_.family == platform::IpFamily::V6);
  previousInstance_ = instance;
  previousFamily_ = pass_.family;
  return !follows;
}
