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

std::string UnitFileText(const UnitDescription& unit) {
  std::string text = "[Unit]\nDescription=" + unit.description + "\n";
  // Restarts after a failure never stop for good; a day's burst is not counted.
  if (unit.restartOnFailure) text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += std::string("Type=") + (unit.notify ? "notify" : "simple") + "\n";
  text += "ExecStart=" + unit.execStart + "\n";
  if (!unit.workingDirectory.empty()) text += "WorkingDirectory=" + unit.workingDirectory + "\n";
  if (unit.restartOnFailure) {
    text += "Restart=on-failure\n";
    text += "RestartSec=" + std::to_string(unit.restartSeconds) + "\n";
  }
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::uint32_t WriteUnitFile(const std::string& serviceName, const UnitDescription& unit) {
  if (!paths::CreateFolders(paths::SystemdUnitFolder(), 0755)) return LastWin32Error();
  std::uint32_t error = 0;
  return WriteFileAtomically(UnitPath(serviceName), UnitFileText(unit), &error) ? 0 : error;
}

bool UnitFileExists(const std::string& serviceName) { return paths::FileExists(UnitPath(serviceName)); }

std::uint32_t ReadExecStart(const std::string& serviceName, std::string* execStart) {
  std::string text;
  std::uint32_t error = 0;
  if (!ReadWholeFile(UnitPath(serviceName), &text, &error)) return error;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) == 0) {
      *execStart = line.substr(std::strlen("ExecStart="));
      return 0;
    }
  }
  return 2;
}

std::uint32_t WriteExecStart(const std::string& serviceName, const std::string& execStart) {
  const std::string path = UnitPath(serviceName);
  std::string text;
  std::uint32_t error = 0;
  if (!ReadWholeFile(path, &text, &error)) return error;
  std::istringstream lines(text);
  std::string rewritten;
  bool replaced = false;
  for (std::string line; std::getline(lines, line);) {
    if (!replaced && line.rfind("ExecStart=", 0) == 0) {
      line = "ExecStart=" + execStart;
      replaced = true;
    }
    rewritten += line + "\n";
  }
  if (!replaced) return 2;
  return WriteFileAtomically(path, rewritten, &error) ? 0 : error;
}

std::uint32_t DeleteUnitFile(const std::string& serviceName) {
  if (::unlink(UnitPath(serviceName).c_str()) != 0 && errno != ENOENT) return LastWin32Error();
  return 0;
}

ServiceManager::~ServiceManager() { sd_bus_flush_close_unref(bus_); }

std::unique_ptr<ServiceManager> ServiceManager::Open(std::uint32_t* error, std::string* why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    // The connection is only made lazily: ask the bus once to know it is there.
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", nullptr, nullptr, "");
  }
  if (r < 0) {
    sd_bus_unref(bus);
    *error = Win32FromErrno(-r);
    *why = std::string("the system bus cannot be reached: ") + std::strerror(-r);
    return nullptr;
  }
  *error = 0;
  return std::unique_ptr<ServiceManager>(new ServiceManager(bus));
}

std::uint32_t ServiceManager::Call(const char* method, const char* types, ...) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &request, kDestination, kPath, kManager, method);
  if (r >= 0 && types && *types) {
    va_list arguments;
    va_start(arguments, types);
    r = sd_bus_message_appendv(request, types, arguments);
    va_end(arguments);
  }
  if (r >= 0) r = sd_bus_call(bus_, request, 0, &error, &reply);
  std::uint32_t result = 0;
  if (r < 0) {
    lastError_ = error.message ? error.message : std::strerror(-r);
    result = FromBusError(&error, r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(request);
  sd_bus_message_unref(reply);
  return result;
}

std::uint32_t ServiceManager::Reload() { return Call("Reload", ""); }

std::uint32_t ServiceManager::Enable(const std::string& serviceName) {
  return Call("EnableUnitFiles", "asbb", 1, UnitName(serviceName).c_str(), 0, 1);
}

std::uint32_t ServiceManager::Disable(const std::string& serviceName) {
  return Call("DisableUnitFiles", "asb", 1, UnitName(serviceName).c_str(), 0);
}

std::uint32_t ServiceManager::Start(const std::string& serviceName) {
  return Call("StartUnit", "ss", UnitName(serviceName).c_str(), "replace");
}

std::uint32_t ServiceManager::Stop(const std::string& serviceName) {
  return Call("StopUnit", "ss", UnitName(serviceName).c_str(), "replace");
}

std::uint32_t ServiceManager::Query(const std::string& serviceName, std::uint32_t* state) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string unit = UnitName(serviceName);
  int r = sd_bus_call_method(bus_, kDestination, kPath, kManager, "LoadUnit", &error, &reply, "s", unit.c_str());
  const char* objectPath = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &objectPath);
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
  std::free(loadState);
  std::free(activeState);
  sd_bus_error_free(&error);
  return result;
}

}  // namespace platform::service
