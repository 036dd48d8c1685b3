// The text of the connection details dialog: what the adapter library says of
// the internet interface, and what the service last measured and detected.
#pragma once
#include <map>
#include <string>

#include "agent/scheduler/CScheduler.h"

struct LocalInterface {
  std::string error;  // the adapter library's, empty when the internet interface was found
  AdapterFacts facts;
};

// One snapshot of the adapter library.
LocalInterface ReadLocalInterface();

enum class ServiceAnswer { Waiting, NotConnected, NoAnswer, Answered };

// Lines "Label: value"; figures the service left out are not listed.
std::u16string DescribeConnection(const LocalInterface& local, ServiceAnswer answer,
                                  const std::map<std::u16string, std::u16string>& details);
