#include "agent/measure/CTestModule.h"

#include <utility>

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
