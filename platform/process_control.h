// Starting and ending whole processes: detached starts (also from inside a
// service, outside its unit so that stopping the service spares them), the
// image path of a running process, and a polite end with a bounded wait.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::process {

// True when this process runs as a unit of the service manager.
bool RunsAsServiceUnit();
// Starts argv[0] with its arguments in a new session, not as a child of this
// process; with `outsideUnit` under a service manager it becomes a transient
// unit of its own (systemd-run), and when that unit ends, however it ends, the
// calling service is started again. Its pid when known (0 for transient units).
// False with a Win32 error number.
bool StartDetached(const std::vector<std::string>& argv, bool outsideUnit, pid_t* pid, std::uint32_t* error);
// False for a process that ended (also one not yet reaped).
bool IsAlive(pid_t pid);
// The full path of the process's executable, "" when it cannot be read.
std::string ImagePath(pid_t pid);
// Runs `image` in place of this process with the same arguments (same pid);
// returns only on failure, with a Win32 error number.
std::uint32_t ReplaceImage(const std::string& image, char** argv);
// SIGTERM, then waits up to timeoutMs for the process to go; true when it went.
bool TerminateAndWait(pid_t pid, std::uint32_t timeoutMs);

}  // namespace platform::process
