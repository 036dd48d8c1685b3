/*
 * Writes and edits systemd unit files and drives systemd through D-Bus calls on one connection.
 * The free functions touch only files, and systemd takes up changes to a loaded unit after Reload.
 * Requests whose reply data is not needed end in Send, mostly by way of Call; it releases the
 * message and turns a failure into a Win32 number plus a text in lastError_. Query and
 * UnitObjectPath read their replies themselves. A later success does not clear lastError_, so the
 * text has a meaning only right after a failure.
 */
#include "platform/service_manager.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sstream>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace platform::service {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";

// The error's name is tested before the errno value because it tells more, such as which object
// was missing. When no name fits, -r is translated, and an r that is not negative falls back to
// EIO.
std::uint32_t FromBusError(const sd_bus_error* error, int r) {
  if (sd_bus_error_has_name(error, "org.freedesktop.systemd1.NoSuchUnit")) return kServiceDoesNotExist;
  if (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.AccessDenied")) return 5;
  if (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NoReply") ||
      sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.Timeout"))
    return kServiceRequestTimeout;
  return Win32FromErrno(r < 0 ? -r : EIO);
}


}  // namespace

std::string UnitName(const std::string& serviceName) { return serviceName + ".service"; }
std::string UnitPath(const std::string& serviceName) {
  return paths::SystemdUnitFolder() + UnitName(serviceName);
}

std::string PackagedUnitPath(const std::string& serviceName) {
  return paths::Root() + "/lib/systemd/system/" + UnitName(serviceName);
}

bool UnitIsPackaged(const std::string& serviceName) { return paths::FileExists(PackagedUnitPath(serviceName)); }

// With neither file present this gives the local path, so a read that follows fails on the missing
// file and reports that.
std::string InstalledUnitPath(const std::string& serviceName) {
  if (!paths::FileExists(UnitPath(serviceName)) && UnitIsPackaged(serviceName)) return PackagedUnitPath(serviceName);
  return UnitPath(serviceName);
}

std::string UnitFileText(const UnitDescription& unit) {
  std::string text = "[Unit]\nDescription=" + unit.description + "\n";
  for (const std::string& line : unit.unitLines) text += line + "\n";
  // Restarts after a failure never stop for good; a day's burst is not counted.
  if (unit.restartOnFailure) text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += std::string("Type=") + (unit.notify ? "notify" : "simple") + "\n";
  text += "ExecStart=" + unit.execStart + "\n";
  if (!unit.execReload.empty()) text += "ExecReload=" + unit.execReload + "\n";
  if (!unit.workingDirectory.empty()) text += "WorkingDirectory=" + unit.workingDirectory + "\n";
  if (unit.restartOnFailure) {
    text += "Restart=on-failure\n";
    text += "RestartSec=" + std::to_string(unit.restartSeconds) + "\n";
  }
  // These lines come last in the section, so a single-valued setting repeated here overrides the
  // one written above.
  for (const std::string& line : unit.serviceLines) text += line + "\n";
  // Enable links the unit into the target named here; without this section it would have nothing
  // to link.
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::uint32_t WriteUnitFile(const std::string& serviceName, const UnitDescription& unit) {
  if (!paths::CreateFolders(paths::SystemdUnitFolder(), 0755)) return LastWin32Error();
  std::uint32_t error = 0;
  return WriteFileAtomically(UnitPath(serviceName), UnitFileText(unit), &error) ? 0 : error;
}

bool UnitFileExists(const std::string& serviceName) {
  return paths::FileExists(UnitPath(serviceName)) || UnitIsPackaged(serviceName);
}

std::uint32_t ReadExecStart(const std::string& serviceName, std::string* execStart) {
  std::string text;
  std::uint32_t error = 0;
  if (!ReadWholeFile(InstalledUnitPath(serviceName), &text, &error)) return error;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The "=" is part of the match, so ExecStartPre= lines are passed over. The first ExecStart=
    // line wins.
    if (line.rfind("ExecStart=", 0) == 0) {
      *execStart = line.substr(std::strlen("ExecStart="));
      return 0;
    }
  }
  return 2;
}

// Reads the unit from wherever it is installed but writes to the local path, so the packaged file
// itself stays unchanged.
std::uint32_t WriteExecStart(const std::string& serviceName, const std::string& execStart) {
  const std::string path = UnitPath(serviceName);
  std::string text;
  std::uint32_t error = 0;
  if (!ReadWholeFile(InstalledUnitPath(serviceName), &text, &error)) return error;
  std::istringstream lines(text);
  std::string rewritten;
  bool replaced = false;
  for (std::string line; std::getline(lines, line);) {
    // Only the first match is replaced; later lines, further ExecStart= ones included, are copied
    // as they are.
    if (!replaced && line.rfind("ExecStart=", 0) == 0) {
      line = "ExecStart=" + execStart;
      replaced = true;
    }
    rewritten += line + "\n";
  }
  // Checked before anything is written, so a unit without the line gets no local copy.
  if (!replaced) return 2;
  if (!paths::CreateFolders(paths::SystemdUnitFolder(), 0755)) return LastWin32Error();
  return WriteFileAtomically(path, rewritten, &error) ? 0 : error;
}

std::uint32_t DeleteUnitFile(const std::string& serviceName) {
  if (::unlink(UnitPath(serviceName).c_str()) != 0 && errno != ENOENT) return LastWin32Error();
  return 0;
}

// Sends what is still queued before the connection is closed and released.
ServiceManager::~ServiceManager() { sd_bus_flush_close_unref(bus_); }

std::unique_ptr<ServiceManager> ServiceManager::Open(std::uint32_t* error, std::string* why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    // The connection is only made lazily: ask the bus once to know it is there.
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", nullptr, nullptr, "");
  }
  // After a failed open bus is still null, which sd_bus_unref accepts, so both failures can share
  // this exit.
  if (r < 0) {
    sd_bus_unref(bus);
    *error = Win32FromErrno(-r);
    *why = std::string("the system bus cannot be reached: ") + std::strerror(-r);
    return nullptr;
  }
  *error = 0;
  return std::unique_ptr<ServiceManager>(new ServiceManager(bus));
}

// Build errors arrive through built, so the callers need no cleanup of their own. A negative built
// skips the bus call, leaves error unset and is reported by its errno value. request and reply may
// be null at the end, which the unref calls accept.
std::uint32_t ServiceManager::Send(sd_bus_message* request, int built) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = built;
  if (r >= 0) r = sd_bus_call(bus_, request, 0, &error, &reply);
  std::uint32_t result = 0;
  if (r < 0) {
    // The message belongs to error, so it is copied before sd_bus_error_free releases it.
    lastError_ = error.message ? error.message : std::strerror(-r);
    result = FromBusError(&error, r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(request);
  sd_bus_message_unref(reply);
  return result;
}

// The arguments after types must match that signature one by one, and the compiler does not check
// them: "s" takes a const char*, "i" and "b" take an int, and an array takes its element count
// first. An empty signature appends nothing.
std::uint32_t ServiceManager::Call(const char* method, const char* types, ...) {
  sd_bus_message* request = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &request, kDestination, kPath, kManager, method);
  if (r >= 0 && types && *types) {
    va_list arguments;
    va_start(arguments, types);
    r = sd_bus_message_appendv(request, types, arguments);
    va_end(arguments);
  }
  return Send(request, r);
}

std::uint32_t ServiceManager::Reload() { return Call("Reload", ""); }

namespace {

// An empty list still gives a valid empty array. After the first failure the remaining steps are
// skipped and its code is returned.
int AppendStrings(sd_bus_message* m, const std::vector<std::string>& values) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& value : values) {
    if (r >= 0) r = sd_bus_message_append(m, "s", value.c_str());
  }
  return r >= 0 ? sd_bus_message_close_container(m) : r;
}

// Writes the a(sv) array that StartTransientUnit expects, each entry a property name and a
// variant. A step runs only while r is not negative, so the first failure is the one returned.
// Single strings take one append; Environment and ExecStart hold lists of run-time length, so
// their containers are opened and closed by hand and must stay balanced.
int AppendTransientProperties(sd_bus_message* m, const TransientService& service) {
  const std::string user = std::to_string(service.uid);
  const std::string group = std::to_string(service.gid);
  int r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", service.description.c_str());
  // An empty slice is left out rather than sent as "", so systemd picks its default; the working
  // directory below is treated alike.
  if (r >= 0 && !service.slice.empty()) r = sd_bus_message_append(m, "(sv)", "Slice", "s", service.slice.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "User", "s", user.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Group", "s", group.c_str());
  if (r >= 0 && !service.workingDirectory.empty())
    r = sd_bus_message_append(m, "(sv)", "WorkingDirectory", "s", service.workingDirectory.c_str());
  // By default a failed unit stays loaded until it is reset. This lets systemd unload it too,
  // which frees the name for another start.
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
  for (const char* stream : {"StandardInput", "StandardOutput", "StandardError"}) {
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", stream, "s", "null");
  }
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "Environment");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = AppendStrings(m, service.environment);
  // Closes the variant here, then the struct of name and value.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // ExecStart: a(sasb) of path, argv and "ignore failure".
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
  // The path stands apart from the argument list, which repeats it as argv[0].
  if (r >= 0) r = sd_bus_message_append(m, "s", service.argv.empty() ? "" : service.argv[0].c_str());
  if (r >= 0) r = AppendStrings(m, service.argv);
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  // Closes, innermost first, the command struct, the array of commands, the variant and the
  // property struct.
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);  // the properties
  return r;
}

}  // namespace

std::uint32_t ServiceManager::StartTransient(const TransientService& service, pid_t* mainPid) {
  *mainPid = 0;
  sd_bus_message* request = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &request, kDestination, kPath, kManager, "StartTransientUnit");
  // With "fail" systemd refuses the request when it conflicts with a job already queued, instead
  // of replacing that job.
  if (r >= 0) r = sd_bus_message_append(request, "ss", service.unitName.c_str(), "fail");
  if (r >= 0) r = AppendTransientProperties(request, service);
  // The method's last argument lists auxiliary units. There are none, but the signature still
  // needs the array, here with a count of 0.
  if (r >= 0) r = sd_bus_message_append(request, "a(sa(sv))", 0);
  // Send has released request by now, whether it succeeded or not, so it must not be used below.
  if (const std::uint32_t result = Send(request, r); result != 0) return result;
  // The start job forks at once; its main process is known a moment later.
  for (int attempt = 0; attempt < 50 && *mainPid == 0; ++attempt) {
    // MainPID reads as 0 while there is no main process, so 0 means try again: up to 50 tries with
    // 20 ms between them, about one second besides the time of the calls. A timeout says only that
    // no process was seen; the unit is left as it is.
    std::uint32_t pid = 0;
    sd_bus_error pidError = SD_BUS_ERROR_NULL;
    const std::string path = UnitObjectPath(service.unitName);
    if (!path.empty() && sd_bus_get_property_trivial(bus_, kDestination, path.c_str(),
                                                     "org.freedesktop.systemd1.Service", "MainPID", &pidError, 'u',
                                                     &pid) >= 0) {
      *mainPid = static_cast<pid_t>(pid);
    }
    sd_bus_error_free(&pidError);
    if (*mainPid == 0) ::usleep(20000);
  }
  return *mainPid != 0 ? 0 : kServiceRequestTimeout;
}

// GetUnit finds only units that are already loaded, whereas LoadUnit in Query would load one. Any
// failed call gives "" and leaves lastError_ alone.
std::string ServiceManager::UnitObjectPath(const std::string& unitName) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string path;
  if (sd_bus_call_method(bus_, kDestination, kPath, kManager, "GetUnit", &error, &reply, "s", unitName.c_str()) >= 0) {
    const char* objectPath = nullptr;
    // objectPath points into reply, so the text is copied before the reply is released.
    if (sd_bus_message_read(reply, "o", &objectPath) >= 0 && objectPath) path = objectPath;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return path;
}

bool ServiceManager::UnitLoaded(const std::string& unitName) { return !UnitObjectPath(unitName).empty(); }

// Takes the full unit name, unlike Start, Stop and Enable, which add ".service" themselves.
std::uint32_t ServiceManager::Kill(const std::string& unitName, int signal) {
  return Call("KillUnit", "ssi", unitName.c_str(), "all", signal);
}

// The result is 0 for a unit systemd does not know, though LastError() then still carries the text
// of that reply.
std::uint32_t ServiceManager::ResetFailed(const std::string& serviceName) {
  const std::uint32_t error = Call("ResetFailedUnit", "s", UnitName(serviceName).c_str());
  return error == kServiceDoesNotExist ? 0 : error;
}

// The array of one name is followed by two flags: runtime 0 makes the links outlast a reboot, and
// force 1 replaces links that stand in the way.
std::uint32_t ServiceManager::Enable(const std::string& serviceName) {
  return Call("EnableUnitFiles", "asbb", 1, UnitName(serviceName).c_str(), 0, 1);
}

std::uint32_t ServiceManager::Disable(const std::string& serviceName) {
  return Call("DisableUnitFiles", "asb", 1, UnitName(serviceName).c_str(), 0);
}

// Returns once systemd has accepted the job, not when the service is up; Query shows how far it
// got. "replace" lets the job take the place of a conflicting one in the queue, and Stop works the
// same way.
std::uint32_t ServiceManager::Start(const std::string& serviceName) {
  return Call("StartUnit", "ss", UnitName(serviceName).c_str(), "replace");
}

std::uint32_t ServiceManager::Stop(const std::string& serviceName) {
  return Call("StopUnit", "ss", UnitName(serviceName).c_str(), "replace");
}

// Loads the unit first, so an installed but idle service answers as stopped and not as unknown.
// state is written only when the result is 0.
std::uint32_t ServiceManager::Query(const std::string& serviceName, std::uint32_t* state) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string unit = UnitName(serviceName);
  int r = sd_bus_call_method(bus_, kDestination, kPath, kManager, "LoadUnit", &error, &reply, "s", unit.c_str());
  const char* objectPath = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &objectPath);
  // Copied at once, since objectPath points into the reply released next.
  std::string path = r >= 0 && objectPath ? objectPath : "";
  sd_bus_message_unref(reply);
  if (r < 0) {
    lastError_ = error.message ? error.message : std::strerror(-r);
    std::uint32_t result = FromBusError(&error, r);
    sd_bus_error_free(&error);
    return result;
  }
  char* loadState = nullptr;
  char* activeState = nullptr;
  // LoadUnit also succeeds for a name without a unit file, so only LoadState tells whether the
  // unit exists.
  r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), kUnit, "LoadState", &error, &loadState);
  if (r >= 0) r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), kUnit, "ActiveState", &error, &activeState);
  std::uint32_t result = 0;
  if (r < 0) {
    lastError_ = error.message ? error.message : std::strerror(-r);
    result = FromBusError(&error, r);
  } else if (std::strcmp(loadState, "not-found") == 0) {
    lastError_ = "unit " + unit + " not found";
    result = kServiceDoesNotExist;
  } else {
    // "inactive" and "failed" have no branch of their own and end up as kStopped, as does any
    // other state not named here.
    const std::string active = activeState;
    if (active == "active" || active == "reloading") {
      *state = kRunning;
    } else if (active == "activating") {
      *state = kStartPending;
    } else if (active == "deactivating") {
      *state = kStopPending;
    } else {
      *state = kStopped;
    }
  }
  // Either string may still be null after a failed call, which free accepts.
  std::free(loadState);
  std::free(activeState);
  sd_bus_error_free(&error);
  return result;
}

}  // namespace platform::service
