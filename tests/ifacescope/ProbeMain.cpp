// Runs the adapter library's exports in the namespace it is started in and
// prints what they return, one "key=value" line each. Arguments are steps:
// "init", "show", "show6", "uninit" and "probe6=<address>", in the order given.
#include <cstdio>
#include <cstring>

#include "IfaceScope.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "init") == 0) {
      std::printf("result=%s\n", IfaceScope_Initialise());
    } else if (std::strcmp(argv[i], "uninit") == 0) {
      IfaceScope_Uninitialise();
    } else if (std::strcmp(argv[i], "show") == 0) {
      std::printf("name=%s\ntype=%s\nip=%s\ndns1=%s\ndns2=%s\nspeed=%d\nspeed64=%lld\n", IfaceScope_getDeviceName(),
                  IfaceScope_getDeviceType(), IfaceScope_getDeviceIP(), IfaceScope_getDeviceDNSIP1(),
                  IfaceScope_getDeviceDNSIP2(), IfaceScope_getConnectionSpeed(), IfaceScope_getConnectionSpeed64());
    } else if (std::strcmp(argv[i], "show6") == 0) {
      std::printf("name6=%s\nip6=%s\ndns6_1=%s\ndns6_2=%s\n", IfaceScope_getDeviceName6(), IfaceScope_getDeviceIPv6(),
                  IfaceScope_getDeviceDNSIPv6_1(), IfaceScope_getDeviceDNSIPv6_2());
    } else if (std::strncmp(argv[i], "probe6=", 7) == 0) {
      std::printf("probe6=%d\n", IfaceScope_setProbeAddress6(argv[i] + 7));
    } else {
      return 2;
    }
  }
  return 0;
}
