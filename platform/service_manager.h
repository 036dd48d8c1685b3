// The system's service manager (systemd) over its D-Bus API: units are
// written to $ROOT/etc/systemd/system/, then loaded, enabled, started,
// stopped and queried by name. Failures come back as Win32 error numbers.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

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
  std::string execReload;         // empty: no reload
  // Further lines, written as given ("Key=value" or "# why"): after the
  // description in [Unit], after the commands in [Service].
  std::vector<std::string> unitLines;
  std::vector<std::string> serviceLines;
};

// "<name>.service"
std::string UnitName(const std::string& serviceName);
// $ROOT/etc/systemd/system/<name>.service: where this program writes units.
std::string UnitPath(const std::string& serviceName);
// $ROOT/lib/systemd/system/<name>.service: a unit the package manager owns.
std::string PackagedUnitPath(const std::string& serviceName);
bool UnitIsPackaged(const std::string& serviceName);
// The unit file systemd loads: the local one, else the packaged one.
std::string InstalledUnitPath(const std::string& serviceName);
std::string UnitFileText(const UnitDescription& unit);
// Writes the unit file (mode 0644); a Win32 error number, 0 on success.
std::uint32_t WriteUnitFile(const std::string& serviceName, const UnitDescription& unit);
// The ExecStart line of an installed unit: 0 and the text, 2 when the unit
// has none (or no file), another number when it cannot be read.
std::uint32_t ReadExecStart(const std::string& serviceName, std::string* execStart);
// Rewrites only the ExecStart line of the unit file; a packaged unit gets a
// local copy with the new line, which systemd prefers.
std::uint32_t WriteExecStart(const std::string& serviceName, const std::string& execStart);
// A local or a packaged unit.
bool UnitFileExists(const std::string& serviceName);
// Deletes the local unit file; the package manager removes its own.
std::uint32_t DeleteUnitFile(const std::string& serviceName);

// A service systemd starts for a caller and forgets once it ended.
struct TransientService {
  std::string unitName;            // "<name>.service"
  std::string description;
  std::string slice;               // for example "user-1000.slice"
  std::uint32_t uid = 0, gid = 0;  // its user (groups as the user database says)
  std::string workingDirectory;
  std::vector<std::string> environment;  // "NAME=value", nothing else
  std::vector<std::string> argv;         // argv[0] is the program's path
};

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
  // Starts the transient service (standard streams on /dev/null) and gives
  // its main process once it runs.
  std::uint32_t StartTransient(const TransientService& service, pid_t* mainPid);
  // True while systemd still knows the unit (a transient one goes when it ends).
  bool UnitLoaded(const std::string& unitName);
  // Sends the signal to every process of the unit.
  std::uint32_t Kill(const std::string& unitName, int signal);
  // Forgets a unit's failed state (a unit gone since is no error).
  std::uint32_t ResetFailed(const std::string& serviceName);
  // systemd's explanation of the last failure.
  const std::string& LastError() const { return lastError_; }

 private:
  explicit ServiceManager(sd_bus* bus) : bus_(bus) {}
  std::uint32_t Call(const char* method, const char* types, ...);
  // Sends a request built so far (`built` is the last build step's result),
  // waits for its reply and releases both; 0 or the failure, noted in LastError().
  std::uint32_t Send(sd_bus_message* request, int built);
  // The unit's object path while systemd has it loaded, else "".
  std::string UnitObjectPath(const std::string& unitName);
  sd_bus* bus_;
  std::string lastError_;
};

}  // namespace platform::service
