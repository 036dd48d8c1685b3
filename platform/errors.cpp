/*
 * Translates errno values into Win32 and Winsock numbers, and such numbers into English text. The
 * file-style translation tries its own cases first and hands the rest to the socket translation,
 * whose default gives a number even to an errno without a case. The text lookup stands apart from
 * both: it accepts a number from any source and makes up a message when its table has no row. The
 * table is the only shared state, built on first use and only read afterwards.
 */
#include "platform/errors.h"

#include <cerrno>
#include <string>
#include <unordered_map>

#include "platform/types.h"

namespace platform {

// ECONNREFUSED has no case here, so it falls through to the socket numbers and comes back as
// 10061. Apart from 0, an errno listed in both switches gets a different number in each: EACCES is
// ERROR_ACCESS_DENIED here but 10013 from WinsockFromErrno. Callers therefore have to choose the
// function by the kind of call that failed.
std::uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // A missing permission, a forbidden operation and a read-only file system give the same
    // number, so the result alone does not tell them apart.
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Linux gives ETXTBSY when a running program's file is opened for writing. It joins EBUSY
    // because the nearest Windows notion for both is a file in use.
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // A used-up quota counts as a full disk, even if the volume itself still has free blocks.
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both; a separate
    // label for it would not compile. The socket translation gives 10035 for the same errno.
    case EAGAIN: return WAIT_TIMEOUT_CODE;
    case EIO: return 1117;  // ERROR_IO_DEVICE
    // The limit of the process (EMFILE) and that of the whole system (ENFILE) share one number.
    case EMFILE:
    case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    // A connection that timed out gives 1460 through this function and through LastWin32Error, but
    // 10060 through WinsockFromErrno. Code that compares with 10060 needs the latter.
    case ETIMEDOUT: return 1460;  // ERROR_TIMEOUT
    default: break;
  }
  return WinsockFromErrno(err);
}

// Only errno 0 gives 0, so a nonzero result always stands for a failure. Each number returned here
// also has a row in Messages(); a number added to this switch needs one there too, or its text
// becomes "Unknown error <n>".
std::uint32_t WinsockFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    // EPERM belongs here as well because Linux can return it for a send that a local firewall rule
    // rejects.
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    // Says that a non-blocking call has nothing to do yet, so callers normally wait and repeat it
    // instead of dropping the socket.
    case EAGAIN: return 10035;
    // A non-blocking connect that is under way gives EINPROGRESS on Linux. It shows as 10036 here,
    // distinct from the 10035 of a read or write that would block.
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Writing to a connection that is already gone gives EPIPE, while a reset from the peer gives
    // ECONNRESET. Both mean that the connection cannot be used any more, so they share a number.
    case ECONNRESET:
    case EPIPE: return 10054;
    // Lack of memory is reported as lack of buffer space here, while Win32FromErrno has
    // ERROR_NOT_ENOUGH_MEMORY for it.
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // A result of 10022 can thus mean EINVAL or any errno without a case, so log the errno itself
    // where the difference matters.
    default: return 10022;  // no closer Winsock number: invalid argument
  }
}

// Call it directly after the call that failed: a library call in between, even a successful one,
// may change errno. errno belongs to the calling thread, so failures in other threads do not show
// up here.
std::uint32_t LastWin32Error() { return Win32FromErrno(errno); }

namespace {

// The static table is built by the first caller, and the language makes other threads wait until
// it is complete. Later calls only read it, so no lock is needed. The order of the rows has no
// meaning, but keys must be unique: of two rows with the same number just one would be kept,
// without any warning.
const std::unordered_map<std::uint32_t, const char*>& Messages() {
  static const std::unordered_map<std::uint32_t, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {54, "The network is busy."},
      {59, "An unexpected network error occurred."},
      {32, "The process cannot access the file because it is being used by another process."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {145, "The directory is not empty."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {999, "Error performing inpage operation."},
      {259, "No more data is available."},
      {1009, "The configuration registry database is corrupt."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1063, "The service process could not connect to the service controller."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1460, "This operation returned because the timeout period expired."},
      {1630, "Data of this type is not supported."},
      {1231, "The network location cannot be reached."},
      {1232, "The network location cannot be reached."},
      {11001, "No such host is known."},
      {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
      {11003, "A non-recoverable error occurred during a database lookup."},
      {11004, "The requested name is valid, but no data of the requested type was found."},
      {11010, "Request timed out."},
      {11013, "TTL expired in transit."},
      {11050, "General failure."},
      {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
      {10009, "The file handle supplied is not valid."},
      {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
      {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
      {10022, "An invalid argument was supplied."},
      {10024, "Too many open sockets."},
      {10035, "A non-blocking socket operation could not be completed immediately."},
      {10036, "A blocking operation is currently executing."},
      {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
      {10038, "An operation was attempted on something that is not a socket."},
      {10039, "A required address was omitted from an operation on a socket."},
      {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
      {10041, "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
      {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
      {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
      {10044, "The support for the specified socket type does not exist in this address family."},
      {10045, "The attempted operation is not supported for the type of object referenced."},
      {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
      {10047, "An address incompatible with the requested protocol was used."},
      {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {10049, "The requested address is not valid in its context."},
      {10050, "A socket operation encountered a dead network."},
      {10051, "A socket operation was attempted to an unreachable network."},
      {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
      {10053, "An established connection was aborted by the software in your host machine."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
      {10056, "A connect request was made on an already connected socket."},
      {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
      {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
      {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
      {10061, "No connection could be made because the target machine actively refused it."},
      {10062, "Cannot translate name."},
      {10063, "Name component or name was too long."},
      {10064, "A socket operation failed because the destination host was down."},
      {10065, "A socket operation was attempted to an unreachable host."},
      {10091, "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
      {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
      {12002, "The operation timed out"},
      {12004, "An internal error occurred."},
      {12005, "The URL is invalid."},
      {12006, "The URL does not use a recognized protocol."},
      {12007, "The server name or address could not be resolved"},
      {12017, "The operation was canceled, usually because the handle on which the request was operating was closed before the operation completed."},
      {12029, "A connection with the server could not be established"},
      {12030, "The connection with the server was terminated abnormally"},
      {12031, "The connection with the server was reset"},
      {12037, "The date in the certificate is invalid or has expired"},
      {12038, "The host name in the certificate is invalid or does not match"},
      {12044, "The server requires a client certificate."},
      {12045, "The certificate authority is invalid or incorrect"},
      {12152, "The server returned an invalid or unrecognized response"},
      {12156, "The redirection failed because either the scheme changed or all attempts made to redirect failed."},
      {12157, "An error occurred in the secure channel support"},
      {12169, "The certificate is invalid."},
      {12170, "The certificate has been revoked."},
      {12175, "The server response could not be decoded."},
  };
  return table;
}

}  // namespace

// The number alone selects the text, so results of both translations can be passed without saying
// which one they came from. 10061 finds its row, while 7 has none and gives "Unknown error 7". The
// caller gets a string of its own, not a pointer into the table.
std::string SystemMessage(std::uint32_t code) {
  const auto& table = Messages();
  auto it = table.find(code);
  if (it != table.end()) return it->second;
  return "Unknown error " + std::to_string(code);
}

}  // namespace platform
