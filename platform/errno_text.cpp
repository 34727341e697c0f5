/*
 * Turns an operating-system error number into fixed wording compiled into the program, so the text
 * depends on neither the locale nor the C library. The entries are written as a list of code and
 * text pairs, which the compiler spreads into an array indexed by code; a lookup is then one range
 * check and one array access. A compile-time check over the same list stops the build when an
 * entry is missing, doubled or out of order. Nothing here changes at run time, so threads can look
 * up texts without a lock.
 */
#include "platform/errno_text.h"

#include <array>
#include <cerrno>
#include <string_view>

namespace ostrel {
namespace {

// One row of the source list. It serves only to build and check the indexed array; lookups at run
// time don't search the rows.
struct Entry {
  int code;
  // A view of a string literal, which lives as long as the program, so copying the view into the
  // indexed array leaves nothing dangling.
  std::string_view text;
};

// Every code the Linux kernel defines, in numeric order. 41 and 58 are unassigned.
constexpr Entry kEntries[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTBLK, "block device required"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
    {ECHRNG, "channel number out of range"},
    {EL2NSYNC, "level 2 not synchronized"},
    {EL3HLT, "level 3 halted"},
    {EL3RST, "level 3 reset"},
    {ELNRNG, "link number out of range"},
    {EUNATCH, "protocol driver not attached"},
    {ENOCSI, "no CSI structure available"},
    {EL2HLT, "level 2 halted"},
    {EBADE, "invalid exchange"},
    {EBADR, "invalid request descriptor"},
    {EXFULL, "exchange full"},
    {ENOANO, "no anode"},
    {EBADRQC, "invalid request code"},
    {EBADSLT, "invalid slot"},
    {EBFONT, "bad font file format"},
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
    {ENONET, "machine is not on the network"},
    {ENOPKG, "package not installed"},
    {EREMOTE, "object is remote"},
    {ENOLINK, "link has been severed"},
    {EADV, "advertise error"},
    {ESRMNT, "srmount error"},
    {ECOMM, "communication error on send"},
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
    {EDOTDOT, "RFS specific error"},
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTUNIQ, "name not unique on network"},
    {EBADFD, "file descriptor in bad state"},
    {EREMCHG, "remote address changed"},
    {ELIBACC, "can not access a needed shared library"},
    {ELIBBAD, "accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "attempting to link in too many shared libraries"},
    {ELIBEXEC, "cannot exec a shared library directly"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {ERESTART, "interrupted system call should be restarted"},
    {ESTRPIPE, "streams pipe error"},
    {EUSERS, "too many users"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "too many references: cannot splice"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {ENOTNAM, "not a XENIX named type file"},
    {ENAVAIL, "no XENIX semaphores available"},
    {EISNAM, "is a named type file"},
    {EREMOTEIO, "remote I/O error"},
    {EDQUOT, "disk quota exceeded"},
    {ENOMEDIUM, "no medium found"},
    {EMEDIUMTYPE, "wrong medium type"},
    {ECANCELED, "operation canceled"},
    {ENOKEY, "required key not available"},
    {EKEYEXPIRED, "key has expired"},
    {EKEYREVOKED, "key has been revoked"},
    {EKEYREJECTED, "key was rejected by service"},
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
    {ERFKILL, "operation not possible due to RF-kill"},
    {EHWPOISON, "memory page has hardware error"},
};

// The highest code in the list, EHWPOISON. It sizes the array, bounds the lookup and enters the
// count in the static_assert, so a new, higher code means raising it together with adding the row.
constexpr int kLargestCode = 133;

// The texts indexed by code; an empty view marks a code without a text.
constexpr auto kTexts = [] {
  // One slot more than the largest code, so that the code itself is the index: slots 0 to 133.
  // Slot 0 and the unassigned codes keep the empty view they start with.
  std::array<std::string_view, kLargestCode + 1> texts{};
  // Runs during constant evaluation, where an index outside the array is a compile error rather
  // than a stray write.
  for (const Entry& entry : kEntries) texts[entry.code] = entry.text;
  return texts;
}();

// Compares each row with the one before it. Strict ascent rules out duplicates as well as
// disorder, which matters because a second row for a code would silently overwrite the first one's
// text in the array.
constexpr bool ascendingWithinRange() {
  // Starting from 0 makes the first row's code at least 1, since 0 means no error.
  int previous = 0;
  for (const Entry& entry : kEntries) {
    // Two names for one number, such as EAGAIN and EWOULDBLOCK on Linux, can't both be listed: the
    // second would equal the previous code. An empty text is refused because the lookup would take
    // it for a missing entry.
    if (entry.code <= previous || entry.code > kLargestCode || entry.text.empty()) return false;
    previous = entry.code;
  }
  return true;
}
// The count completes the order check: 133 - 2 = 131 different codes between 1 and 133 leave
// exactly two gaps. Dropping a row gives 130 and stops the build, as does a platform whose errno
// numbers break the order or exceed the range.
static_assert(ascendingWithinRange() && std::size(kEntries) == kLargestCode - 2,
              "each assigned code appears once, in order, with a text");

}  // namespace

// Expects the positive errno value; a negated code as the kernel returns it has to be negated back
// first, or -13 gives "errno -13" instead of "permission denied".
std::string errnoText(int code) {
  // The range tests come before the array access and guard it, because any int may be passed in.
  if (code > 0 && code <= kLargestCode && !kTexts[code].empty()) return std::string(kTexts[code]);
  // Keeps the number visible for codes without wording: 0 gives "errno 0", 41 gives "errno 41" and
  // 200 gives "errno 200".
  return "errno " + std::to_string(code);
}

}  // namespace ostrel
