/*
 * Builds the unit description and the failure policy of the agent's service as plain data; writing
 * them out and reloading the manager is left to the caller. The program folder supplies the
 * command lines of both and one of the unit's writable paths, while the other writable paths come
 * from the platform's path functions.
 */
#include "installer/ServiceUnits.h"

#include "platform/paths.h"

namespace installer {

namespace svc = platform::service;

namespace {

// A path as one word of a systemd list: quoted (folders may hold blanks),
// "%" escaped, "-" so that a folder not made yet does not stop the start.
std::string OptionalPath(std::string path) {
  std::string escaped;
  // systemd reads "%" as the start of a specifier, so it is doubled: /opt/50% becomes
  // "-/opt/50%%", with the quotes around the minus as well.
  for (char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return "\"-" + escaped + "\"";
}

// "/opt/app//" becomes "/opt/app", while a lone "/" is kept, since an empty path would no longer
// name the root.
std::string NoSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

svc::UnitDescription AgentUnit(const std::string& description, const std::string& programFolder,
                               const std::string& verb) {
  namespace paths = platform::paths;
  const std::string folder = paths::WithSlash(programFolder);
  svc::UnitDescription unit;
  unit.description = description;
  // The quotes keep a folder with blanks in one word; the verb stands outside them and so reaches
  // the agent as an argument of its own.
  unit.execStart = "\"" + folder + kAgentProgram + "\" " + verb;
  unit.workingDirectory = paths::DataFolder();
  // A crash is restarted after 5 s; where the installer's failure policy is
  // set (the package, the bootstrapper), its drop-in takes restarts over.
  unit.restartOnFailure = true;
  unit.restartSeconds = 5;
  // SIGHUP has the running service read its settings and configuration again.
  unit.execReload = "/bin/kill -HUP $MAINPID";
  // Both lines are needed: Wants pulls the target in but does not wait for it, After waits but
  // does not pull it in.
  unit.unitLines = {"Wants=network-online.target", "After=network-online.target"};
  // The order of the SystemCallFilter lines counts. The first sets the allowed calls, the "~" line
  // takes groups out, and @chown puts back calls that @privileged had removed; placed before the
  // "~" line it would have no effect. ReadWritePaths is what opens the listed folders again under
  // ProtectSystem=strict. Entries starting with "#" are comments within the unit, so each has to
  // stay next to the setting it explains.
  unit.serviceLines = {
      "# Household data (logs, queue, history) is for root and the log readers of group adm only.",
      "UMask=0027",
      "# The data folder and the settings store; users reach the configuration and the",
      "# store's published copy by name, so the folders are 0751.",
      "StateDirectory=Coravel quorlane",
      "StateDirectoryMode=0751",
      "# The service-tray channel, the single-instance locks and the failure count.",
      "RuntimeDirectory=quorlane",
      "RuntimeDirectoryMode=0755",
      "RuntimeDirectoryPreserve=yes",
      "# Read-only system; written are the program folder (software update: new/ and",
      "# the swapped files) and the folders above.",
      "ProtectSystem=strict",
      "ReadWritePaths=" + OptionalPath(NoSlash(folder)) + " " + OptionalPath(NoSlash(paths::DataFolder())) + " " +
          OptionalPath(NoSlash(paths::CommonAppDataFolder() + "quorlane")) + " " +
          OptionalPath(NoSlash(paths::RunFolder())),
      "# Trays run in their users' slices, not here: no home folder is needed.",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateMounts=yes",
      "# Other users' processes stay visible through CAP_SYS_PTRACE (sessions, trays).",
      "ProtectProc=invisible",
      "NoNewPrivileges=yes",
      "# CAP_NET_RAW: ICMP ping and traceroute sockets. CAP_KILL: ending the agent's",
      "# processes of other users. CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH: reading the",
      "# program and environment of a session's processes and its runtime folder (the",
      "# display a tray needs). CAP_CHOWN: logs handed to group adm. Trays are started",
      "# by systemd as their users, so no identity change is needed here.",
      "CapabilityBoundingSet=CAP_NET_RAW CAP_KILL CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_CHOWN",
      "# AF_NETLINK: interfaces, addresses and routes (gateway). AF_UNIX: the system",
      "# bus, the journal and the tray channel.",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "# The tray's shared status memory lives in /dev/shm: no private /dev.",
      "DevicePolicy=closed",
      "RestrictSUIDSGID=yes",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "KeyringMode=private",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "SystemCallFilter=~@privileged @resources",
      "# fchown stays for the logs' group.",
      "SystemCallFilter=@chown",
      "SystemCallErrorNumber=EPERM",
  };
  return unit;
}

svc::FailurePolicy AgentFailurePolicy(const std::string& programFolder) {
  svc::FailurePolicy policy;
  policy.resetSeconds = 86400;
  // The command leads to bootstrapper::Restart, which writes this policy again for its own program
  // folder and starts the service.
  policy.command = "\"" + platform::paths::WithSlash(programFolder) + kBootstrapperProgram + "\" -restart";
  // These are milliseconds, unlike the seconds of resetSeconds (86400, one day): 600000 is ten
  // minutes.
  policy.delaysMs = {5000, 5000, 600000};
  return policy;
}

}  // namespace installer
