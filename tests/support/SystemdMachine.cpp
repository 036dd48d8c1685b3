#include "support/SystemdMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kTarget = "q12-test.target";
constexpr int kBootWaitMs = 90000;
constexpr int kPowerOffWaitMs = 30000;
constexpr int kMachineLockWaitMs = 240000;
constexpr const char* kMachineLock = "/run/quorlane-test-systemd-machine.lock";

// PID 1 of the new namespaces until it becomes systemd. It refuses to go on
// unless the new root really is an overlay with its own /tmp, /run and unit
// folder: systemd on the bare root would empty the host's /tmp and start the
// host's services.
constexpr const char* kBootScript = R"SH(#!/bin/bash
set -eu
W="$1"; shift
R="$W/root"
mount --make-rprivate /
mount -t tmpfs -o mode=0755 q12layers "$W/layers"
mkdir -p "$W/layers/upper" "$W/layers/work"
mount -t overlay q12root -o "lowerdir=/,upperdir=$W/layers/upper,workdir=$W/layers/work" "$R"
[ "$(findmnt -n -o FSTYPE --mountpoint "$R")" = overlay ] || { echo "no overlay root" >&2; exit 90; }
mount -t proc proc "$R/proc"
mount --rbind /sys "$R/sys"
mount --rbind /dev "$R/dev"
for private in /tmp /run /etc/systemd/system; do
  mount -t tmpfs -o mode=0755 q12private "$R$private"
  [ "$(findmnt -n -o FSTYPE --mountpoint "$R$private")" = tmpfs ] || { echo "no private $private" >&2; exit 91; }
done
chmod 1777 "$R/tmp"
while [ $# -ge 2 ]; do
  mkdir -p "$R$2"
  mount --bind "$1" "$R$2"
  shift 2
done
cat > "$R/etc/systemd/system/q12-test.target" <<'UNIT'
[Unit]
Description=Quorlane test machine
Wants=dbus.service systemd-logind.service systemd-journald.service
AllowIsolate=yes
UNIT
exec chroot "$R" /lib/systemd/systemd --system --unit=q12-test.target
)SH";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string SystemdMachineMissing() {
  if (::geteuid() != 0) return "needs root for namespaces and mounts";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare", "/usr/bin/nsenter", "/lib/systemd/systemd", "/usr/bin/dbus-daemon",
                           "/lib/systemd/systemd-logind", "/usr/bin/findmnt"}) {
    if (!Executable(tool)) return std::string("missing ") + tool;
  }
  // The machine has private /tmp and /run (its boot empties /tmp), so a build
  // there would be invisible to it; binding it in would expose it to that clean-up.
  std::error_code error;
  const std::string build = std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
  for (const char* hidden : {"/tmp/", "/run/"}) {
    if (build.rfind(hidden, 0) == 0) return "the build folder " + build + " lies under " + hidden + ", which the machine keeps private";
  }
  return {};
}

SystemdMachine::SystemdMachine(const std::vector<Bind>& binds) {
  why_ = SystemdMachineMissing();
  if (!why_.empty()) return;
  // One machine at a time on this host: two systemds managing the host's
  // control group tree at once fail each other's cgroup writes.
  lockFd_ = ::open(kMachineLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || !WaitUntil([&] { return ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0; }, kMachineLockWaitMs)) {
    why_ = "another test machine kept the host's machine lock";
    return;
  }
  char pattern[] = "/tmp/q12-machine-XXXXXX";
  if (!::mkdtemp(pattern)) {
    why_ = "cannot make a work folder";
    return;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/layers");
  std::filesystem::create_directories(folder_ + "/root");
  sentinel_ = folder_ + ".sentinel";
  std::ofstream(sentinel_) << "still here\n";
  const std::string script = folder_ + "/boot.sh";
  std::ofstream(script) << kBootScript;
  ::chmod(script.c_str(), 0700);

  // The machine dies with unshare (--kill-child), and unshare with this test
  // process (--pdeathsig), so a killed test leaves no machine behind.
  std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "unshare", "--pid", "--fork", "--kill-child",
                                "--mount", "--net", script, folder_};
  for (const Bind& bind : binds) {
    argv.push_back(bind.first);
    argv.push_back(bind.second);
  }
  unshare_ = std::make_unique<Child>(argv);
  const pid_t parent = unshare_->pid();
  WaitUntil(
      [&] {
        std::istringstream children(
            ReadFileText("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
        return static_cast<bool>(children >> initPid_);
      },
      10000);
  if (initPid_ <= 0) {
    why_ = "the namespace did not start: " + unshare_->Err();
    return;
  }
  // PID 1 is systemd once it has left the boot script.
  if (!WaitUntil([&] { return ReadFileText("/proc/" + std::to_string(initPid_) + "/comm") == "systemd\n"; },
                 20000)) {
    why_ = "systemd did not start: " + unshare_->Err();
    return;
  }
  // Its bus socket comes a moment after PID 1 itself: ask until the boot is over.
  ProcessResult state;
  booted_ = WaitUntil(
      [&] {
        state = Exec({"systemctl", "is-system-running"}, 10000);
        return state.out == "running\n" || state.out == "degraded\n";
      },
      kBootWaitMs);
  if (!booted_) why_ = "the machine did not come up: " + state.out + state.err;
}

SystemdMachine::~SystemdMachine() {
  PowerOff();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/boot.sh", ignored);
    // Only empty mount points are left once the namespace has gone; never recurse
    // into a folder that might still carry a mount.
    std::filesystem::remove(folder_ + "/layers", ignored);
    std::filesystem::remove(folder_ + "/root", ignored);
    std::filesystem::remove(folder_, ignored);
    std::filesystem::remove(sentinel_, ignored);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SystemdMachine::PowerOff() {
  if (!unshare_) return;
  if (unshare_->Running() && initPid_ > 0) Exec({"systemctl", "poweroff"}, 15000);
  if (!unshare_->Wait(kPowerOffWaitMs)) {
    unshare_->Signal(SIGKILL);  // --kill-child takes the machine with it
    unshare_->Wait(10000);
  }
  unshare_.reset();
  booted_ = false;
}

bool SystemdMachine::HostTmpUntouched() const { return ReadFileText(sentinel_) == "still here\n"; }

ProcessResult SystemdMachine::Exec(const std::vector<std::string>& argv, int timeoutMs) {
  std::vector<std::string> command{"nsenter", "-t", std::to_string(initPid_), "-p", "-m", "-n", "-r", "-w",
                                   "env",     "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  command.insert(command.end(), argv.begin(), argv.end());
  return Run(command, {}, timeoutMs);
}

ProcessResult SystemdMachine::Shell(const std::string& script, int timeoutMs) {
  return Exec({"/bin/sh", "-c", script}, timeoutMs);
}

bool SystemdMachine::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace testsupport
