// IfaceScope: the adapter information library (libIfaceScope.so).
//
// Finds the interface that carries the machine's internet traffic and reports
// its name, kind, link speed, IPv4 address and first two DNS servers; and,
// apart from it, the interface that carries IPv6 internet traffic with its
// global IPv6 address and first two IPv6 DNS servers.
// IfaceScope_Initialise takes a fresh snapshot; the getters return it until
// IfaceScope_Uninitialise clears it. Every returned text is UTF-8, owned by
// the library and valid until the next IfaceScope_Initialise or
// IfaceScope_Uninitialise. Not safe for concurrent use: call from one thread
// at a time.
#pragma once

#define IFACESCOPE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Empty text on success, else "No connected Network Adapters found",
// "No suitable Internet interface found" or "Could not match NIC".
IFACESCOPE_API const char* IfaceScope_Initialise(void);
// Closes the trace file and empties the snapshot (speed 0, texts empty).
IFACESCOPE_API void IfaceScope_Uninitialise(void);

// Link speed of the internet interface, bits per second (0 when unknown).
IFACESCOPE_API int IfaceScope_getConnectionSpeed(void);
// Interface name (a network card's or a PPP link's).
IFACESCOPE_API const char* IfaceScope_getDeviceName(void);
// "Ethernet", "Wireless Ethernet", "Dialup Modem", "Broadband Modem" or a
// dial-up device type.
IFACESCOPE_API const char* IfaceScope_getDeviceType(void);
// Dotted IPv4 address of the internet interface.
IFACESCOPE_API const char* IfaceScope_getDeviceIP(void);
// First and second DNS server, dotted IPv4 (empty when there are fewer).
IFACESCOPE_API const char* IfaceScope_getDeviceDNSIP1(void);
IFACESCOPE_API const char* IfaceScope_getDeviceDNSIP2(void);

// The speed without the int limit (a 10 Gbit/s link does not fit in an int,
// so IfaceScope_getConnectionSpeed saturates at INT_MAX).
IFACESCOPE_API long long IfaceScope_getConnectionSpeed64(void);
// The public IPv4 address whose route marks the internet interface (a
// setting; by default a documentation address that only the default route
// reaches). 1 when taken, 0 when the text is not a dotted IPv4 address.
IFACESCOPE_API int IfaceScope_setProbeAddress(const char* address);

// The IPv6 internet interface: the one the route to the IPv6 probe address
// leaves by. Filled by every IfaceScope_Initialise whatever its IPv4 result
// (an IPv6-only line has no IPv4 interface); all empty when the system has no
// IPv6 route. Its name (may equal IfaceScope_getDeviceName's).
IFACESCOPE_API const char* IfaceScope_getDeviceName6(void);
// Its first IPv6 address of global scope, compressed text ("2001:db8::5").
IFACESCOPE_API const char* IfaceScope_getDeviceIPv6(void);
// First and second IPv6 DNS server of the resolver configuration (a
// link-local one with its "%interface"); empty when there are fewer.
IFACESCOPE_API const char* IfaceScope_getDeviceDNSIPv6_1(void);
IFACESCOPE_API const char* IfaceScope_getDeviceDNSIPv6_2(void);
// The public IPv6 address whose route marks the IPv6 internet interface (by
// default 2001:db8::1, a documentation address that only the default route
// reaches). 1 when taken, 0 when the text is not an IPv6 address.
IFACESCOPE_API int IfaceScope_setProbeAddress6(const char* address);

#ifdef __cplusplus
}

// Exported for callers that link the class; it holds nothing and does nothing.
class IFACESCOPE_API CIfaceScope {
 public:
  CIfaceScope();
  CIfaceScope& operator=(const CIfaceScope&);
};
#endif
