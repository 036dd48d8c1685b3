/*
 * Turns a failure policy into two systemd files: a drop-in that makes the failing service trigger
 * a helper unit, and the helper itself, which sleeps for the chosen delay and then runs the
 * command. The text builders only compose strings; WriteFailurePolicy puts them on disk and
 * DeleteFailurePolicy removes them. Separate failures are linked by the count file alone, which
 * the helper's shell script reads and rewrites at run time.
 */
#include "platform/service_failure_policy.h"

#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace platform::service {

namespace {

std::string DropInFolder(const std::string& serviceName) {
  return paths::SystemdUnitFolder() + UnitName(serviceName) + ".d/";
}

// Adding 1000 and dropping the first digit keeps the leading zeros of the fraction: 2050 ms gives
// 2 and "1050" without its 1, so "2.050".
std::string Seconds(std::uint32_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    text += "." + fraction;
  }
  return text;
}

std::uint32_t RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastWin32Error();
  return 0;
}

}  // namespace

std::string FailureHelperName(const std::string& serviceName) { return serviceName + "-failure"; }

std::string FailureDropInPath(const std::string& serviceName) {
  return DropInFolder(serviceName) + "failure-policy.conf";
}

std::string FailureCountPath(const std::string& serviceName) {
  return paths::RunFolder() + serviceName + ".failures";
}

std::string FailureDropInText(const std::string& serviceName) {
  // Restarts belong to the helper alone, and no start limit may end them.
  return "[Unit]\nOnFailure=" + UnitName(FailureHelperName(serviceName)) +
         "\nStartLimitIntervalSec=0\n\n[Service]\nRestart=no\n";
}

std::string FailureHelperUnitText(const std::string& serviceName, const FailurePolicy& policy) {
  // The rank of this failure comes from the count file: reset when the last
  // failure is older than the reset period. "$$" is a literal "$" in a unit.
  std::string cases;
  // Builds one shell case per delay, the last as the catch-all: 1000 and 5000 ms give "1) d=1;; *)
  // d=5;; ", so the second and later failures wait 5 seconds.
  for (std::size_t i = 0; i < policy.delaysMs.size(); ++i) {
    const bool last = i + 1 == policy.delaysMs.size();
    cases += (last ? std::string("*") : std::to_string(i + 1)) + ") d=" + Seconds(policy.delaysMs[i]) + ";; ";
  }
  const std::string countFile = FailureCountPath(serviceName);
  // "%%" is likewise a literal "%", so the shell sees "date +%s". Without a count file n and last
  // stay 0, and the failure counts as the first. With no delays the script is left out and no
  // count is kept.
  std::string script = "f=\"" + countFile + "\"; mkdir -p \"$${f%%/*}\"; now=$$(date +%%s); n=0; last=0; "
                       "read n last 2>/dev/null < \"$$f\" || true; "
                       "[ $$((now - last)) -lt " + std::to_string(policy.resetSeconds) + " ] || n=0; "
                       "n=$$((n + 1)); echo \"$$n $$now\" > \"$$f\"; d=0; case $$n in " + cases + "esac; "
                       "exec sleep $$d";
  std::string text = "[Unit]\nDescription=Failure actions of " + UnitName(serviceName) + "\n\n[Service]\n";
  text += "Type=oneshot\nTimeoutStartSec=infinity\n";
  // The script holds no single quote, so it needs no escaping inside them.
  if (!policy.delaysMs.empty()) text += "ExecStartPre=/bin/sh -c '" + script + "'\n";
  text += "ExecStart=" + policy.command + "\n";
  return text;
}

std::uint32_t WriteFailurePolicy(const std::string& serviceName, const FailurePolicy& policy) {
  if (!paths::CreateFolders(DropInFolder(serviceName), 0755)) return LastWin32Error();
  std::uint32_t error = 0;
  if (!WriteFileAtomically(FailureDropInPath(serviceName), FailureDropInText(serviceName), &error)) return error;
  if (!WriteFileAtomically(UnitPath(FailureHelperName(serviceName)), FailureHelperUnitText(serviceName, policy),
                           &error))
    return error;
  return 0;
}

std::uint32_t DeleteFailurePolicy(const std::string& serviceName) {
  // The drop-in goes first, so that no OnFailure= line is left naming a helper that is gone.
  std::uint32_t error = RemoveFile(FailureDropInPath(serviceName));
  // rmdir takes only an empty folder, so other drop-ins keep it; its result is ignored for that
  // reason.
  if (error == 0) ::rmdir(DropInFolder(serviceName).c_str());
  if (error == 0) error = RemoveFile(UnitPath(FailureHelperName(serviceName)));
  if (error == 0) error = RemoveFile(FailureCountPath(serviceName));
  return error;
}

}  // namespace platform::service
