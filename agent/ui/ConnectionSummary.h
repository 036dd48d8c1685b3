// The text of the connection details dialog: what the adapter library says of
// the internet interface, and what the service last measured and detected.
#pragma once
#include <map>
#include <string>

struct AdapterFacts {
  std::string error;  // empty when the internet interface was found
  std::string name;
  std::string type;
  long long speedBps = 0;
  std::string address;
  std::string dns1;
  std::string dns2;
};

// One snapshot of the adapter library.
AdapterFacts ReadAdapterFacts();

enum class ServiceAnswer { Waiting, NotConnected, NoAnswer, Answered };

// Lines "Label: value"; figures the service left out are not listed.
std::u16string DescribeConnection(const AdapterFacts& adapter, ServiceAnswer answer,
                                  const std::map<std::u16string, std::u16string>& details);
