// The system's service manager (systemd) over its D-Bus API: units are
// written to $ROOT/etc/systemd/system/, then loaded, enabled, started,
// stopped and queried by name. Failures come back as Win32 error numbers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct sd_bus;

namespace platform::service {

// Service states of the service control manager, from systemd's ActiveState.
enum ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Win32 numbers used for the manager's own failures.
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;  // no such unit
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;

// What the unit file of a service says.
struct UnitDescription {
  std::string description;
  std::string execStart;          // the image path and its arguments
  std::string workingDirectory;
  bool notify = true;             // Type=notify
  bool restartOnFailure = true;
  unsigned restartSeconds = 5;
};

// "<name>.service"
std::string UnitName(const std::string& serviceName);
// $ROOT/etc/systemd/system/<name>.service
std::string UnitPath(const std::string& serviceName);
std::string UnitFileText(const UnitDescription& unit);
// Writes the unit file (mode 0644); a Win32 error number, 0 on success.
std::uint32_t WriteUnitFile(const std::string& serviceName, const UnitDescription& unit);
// The ExecStart line of an installed unit: 0 and the text, 2 when the unit
// has none (or no file), another number when it cannot be read.
std::uint32_t ReadExecStart(const std::string& serviceName, std::string* execStart);
// Rewrites only the ExecStart line of the unit file.
std::uint32_t WriteExecStart(const std::string& serviceName, const std::string& execStart);
bool UnitFileExists(const std::string& serviceName);
std::uint32_t DeleteUnitFile(const std::string& serviceName);

// A connection to systemd on the system bus.
class ServiceManager {
 public:
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Null with a Win32 error and its explanation when no system bus is reachable.
  static std::unique_ptr<ServiceManager> Open(std::uint32_t* error, std::string* why);

  std::uint32_t Reload();
  std::uint32_t Enable(const std::string& serviceName);
  std::uint32_t Disable(const std::string& serviceName);
  std::uint32_t Start(const std::string& serviceName);
  std::uint32_t Stop(const std::string& serviceName);
  std::uint32_t Query(const std::string& serviceName, std::uint32_t* state);
  // systemd's explanation of the last failure.
  const std::string& LastError() const { return lastError_; }

 private:
  explicit ServiceManager(sd_bus* bus) : bus_(bus) {}
  std::uint32_t Call(const char* method, const char* types, ...);
  sd_bus* bus_;
  std::string lastError_;
};

}  // namespace platform::service
