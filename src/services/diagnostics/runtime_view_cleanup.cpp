/*
 * Deletes a directory tree and, only when that fails, writes one operation error record about it.
 * The error text is redacted and shortened, and the OS error goes into the details twice, as a
 * number and as a name chosen by a switch. Nothing is returned, so a caller cannot tell a failed
 * cleanup from a complete one.
 */
#include "services/diagnostics/runtime_view_cleanup.h"

#include <cerrno>

#include "core/text.h"
#include "platform/remove_tree.h"
#include "services/diagnostics/operation_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

constexpr std::size_t kMaxErrorChars = 1024;

}  // namespace

// The case labels are errno macros, so two names that share a value on a target cannot both be
// listed: on Linux EWOULDBLOCK also covers EAGAIN, and EOPNOTSUPP covers ENOTSUP. Zero and
// unlisted numbers give "Uncategorized", so the result is never empty.
std::string_view io_error_kind_name(int os_error) {
  switch (os_error) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    default: return "Uncategorized";
  }
}

void cleanup_runtime_view_dir(const DiagnosticContext& context,
                              const std::filesystem::path& directory) {
  auto failed = platform::remove_tree(directory);
  if (!failed) return;
  // Redacted before it is cut: a secret cut short may no longer look like one.
  const std::string text = redact_diagnostic_text(failed->error.text());
  nlohmann::json details = nlohmann::json::object();
  // An os_error of 0 makes both fields null instead of "Uncategorized" and 0. For an unlisted
  // error the name says little, so the number beside it is what tells such errors apart.
  details["ioKind"] = failed->os_error ? nlohmann::json(io_error_kind_name(failed->os_error))
                                       : nlohmann::json(nullptr);
  details["osError"] = failed->os_error ? nlohmann::json(failed->os_error) : nlohmann::json(nullptr);
  record_operation_error(context, "runtime_view", "cleanup",
                         truncate_chars(text, kMaxErrorChars), std::move(details));
}

}  // namespace corvane::services
