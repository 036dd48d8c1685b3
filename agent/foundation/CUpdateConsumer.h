// What a component implements to follow the configuration file: re-read its
// settings when the file was (re)loaded, and check a file that was just loaded.
#pragma once
#include <string>

#include "platform/types.h"

class CUpdateConsumer {
 public:
  virtual ~CUpdateConsumer() = default;
  // Read your settings from the configuration again.
  virtual void OnConfigLoaded() = 0;
  // 0 when the loaded configuration is usable; otherwise a failure code and a
  // text naming the problem.
  virtual HRESULT ValidateConfig(std::string* errorText) = 0;
};
