// windows/winapi_errors.cpp: what a host failure becomes on the Windows side: the C runtime's
// errno number and the Windows error code, one table for both; and the C runtime's messages
// for its errno numbers.
// Every host errno that a stand-in can meet has a row, so that no failure reaches a program
// as a code that names some other error; the rows that can only come from sockets take the
// Winsock code, which is what Windows reports for the same failure of a socket.

#include "winapi.h"

#include <errno.h>

namespace kv::win {
namespace {

// The C runtime's numbers where they differ from the host's (the two agree on 1..34, apart
// from the host's text-file-busy and block-device errors).
constexpr int kCrtEDEADLK = 36, kCrtENOLCK = 39, kCrtENOSYS = 40, kCrtENOTEMPTY = 41, kCrtEILSEQ = 42,
              kCrtEADDRINUSE = 100, kCrtEADDRNOTAVAIL = 101, kCrtEAFNOSUPPORT = 102, kCrtEALREADY = 103,
              kCrtEBADMSG = 104, kCrtECANCELED = 105, kCrtECONNABORTED = 106, kCrtECONNREFUSED = 107,
              kCrtECONNRESET = 108, kCrtEDESTADDRREQ = 109, kCrtEHOSTUNREACH = 110, kCrtEIDRM = 111,
              kCrtEINPROGRESS = 112, kCrtEISCONN = 113, kCrtELOOP = 114, kCrtEMSGSIZE = 115,
              kCrtENETDOWN = 116, kCrtENETRESET = 117, kCrtENETUNREACH = 118, kCrtENOBUFS = 119,
              kCrtENODATA = 120, kCrtENOLINK = 121, kCrtENOMSG = 122, kCrtENOPROTOOPT = 123, kCrtENOSR = 124,
              kCrtENOSTR = 125, kCrtENOTCONN = 126, kCrtENOTRECOVERABLE = 127, kCrtENOTSOCK = 128,
              kCrtEOPNOTSUPP = 130, kCrtEOTHER = 131, kCrtEOVERFLOW = 132, kCrtEOWNERDEAD = 133,
              kCrtEPROTO = 134, kCrtEPROTONOSUPPORT = 135, kCrtEPROTOTYPE = 136, kCrtETIME = 137,
              kCrtETIMEDOUT = 138;

// Windows error codes, by value.
constexpr DWORD kErrorInvalidFunction = 1, kErrorTooManyOpenFiles = 4, kErrorInvalidData = 13,
                kErrorNotSameDevice = 17, kErrorWriteProtect = 19, kErrorBadUnit = 20,
                kErrorSharingViolation = 32, kErrorNotSupported = 50, kErrorNetnameDeleted = 64,
                kErrorFileExists = 80, kErrorNoProcSlots = 89, kErrorBrokenPipe = 109, kErrorDiskFull = 112,
                kErrorCallNotImplemented = 120, kErrorSemTimeout = 121, kErrorWaitNoChildren = 128,
                kErrorSeekOnDevice = 132, kErrorDirNotEmpty = 145, kErrorLockFailed = 167, kErrorBusy = 170,
                kErrorFilenameExcedRange = 206, kErrorFileTooLarge = 223, kErrorPipeNotConnected = 233,
                kErrorArithmeticOverflow = 534, kErrorNoAccess = 998, kErrorNoUnicodeTranslation = 1113,
                kErrorIoDevice = 1117, kErrorPossibleDeadlock = 1131, kErrorTooManyLinks = 1142,
                kErrorNotFound = 1168, kErrorConnectionRefused = 1225, kErrorNetworkUnreachable = 1231,
                kErrorHostUnreachable = 1232, kErrorConnectionAborted = 1236,
                kErrorNoSystemResources = 1450, kErrorCantResolveFilename = 1921;

struct HostError {
    int host;
    int crt;     // errno as the C runtime sets it
    DWORD win;   // GetLastError as the system sets it
};

constexpr HostError kHostErrors[] = {
    {EPERM, EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ESRCH, ERROR_INVALID_PARAMETER},   // as an unknown process id is refused
    {EINTR, EINTR, ERROR_OPERATION_ABORTED},
    {EIO, EIO, kErrorIoDevice},
    {ENXIO, ENXIO, kErrorBadUnit},
    {E2BIG, E2BIG, kErrorFilenameExcedRange},   // a command line too long to start
    {ENOEXEC, ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ECHILD, kErrorWaitNoChildren},
    {EAGAIN, EAGAIN, kErrorNoProcSlots},   // what is left once the stand-ins retried or waited
    {ENOMEM, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, EFAULT, kErrorNoAccess},
    {EBUSY, EBUSY, kErrorBusy},
    {EEXIST, EEXIST, kErrorFileExists},
    {EXDEV, EXDEV, kErrorNotSameDevice},
    {ENODEV, ENODEV, kErrorInvalidFunction},   // an operation the kind of file does not support
    // A file on the way to a name: the system finds no path, which the C runtime reports as
    // "no such file".
    {ENOTDIR, ENOENT, ERROR_PATH_NOT_FOUND},
    {EISDIR, EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ENFILE, kErrorTooManyOpenFiles},
    {EMFILE, EMFILE, kErrorTooManyOpenFiles},
    {ENOTTY, ENOTTY, kErrorInvalidFunction},
    {ETXTBSY, EACCES, kErrorSharingViolation},   // a running program's file is in use
    {EFBIG, EFBIG, kErrorFileTooLarge},
    {ENOSPC, ENOSPC, kErrorDiskFull},
    {ESPIPE, ESPIPE, kErrorSeekOnDevice},
    {EROFS, EROFS, kErrorWriteProtect},
    {EMLINK, EMLINK, kErrorTooManyLinks},
    {EPIPE, EPIPE, kErrorBrokenPipe},
    {EDOM, EDOM, ERROR_INVALID_PARAMETER},
    {ERANGE, ERANGE, ERROR_INSUFFICIENT_BUFFER},   // a result that does not fit the buffer
    {EDEADLK, kCrtEDEADLK, kErrorPossibleDeadlock},
    // The system reports a name too long as its own error, which the C runtime turns into
    // "no such file".
    {ENAMETOOLONG, ENOENT, kErrorFilenameExcedRange},
    {ENOLCK, kCrtENOLCK, kErrorLockFailed},
    {ENOSYS, kCrtENOSYS, kErrorCallNotImplemented},
    {ENOTEMPTY, kCrtENOTEMPTY, kErrorDirNotEmpty},
    {ELOOP, kCrtELOOP, kErrorCantResolveFilename},
    {ENOMSG, kCrtENOMSG, ERROR_INVALID_PARAMETER},
    {EIDRM, kCrtEIDRM, ERROR_INVALID_HANDLE},
    {ENOSTR, kCrtENOSTR, kErrorInvalidFunction},
    {ENODATA, kCrtENODATA, kErrorNotFound},
    {ETIME, kCrtETIME, kErrorSemTimeout},
    {ENOSR, kCrtENOSR, kErrorNoSystemResources},
    {ENOLINK, kCrtENOLINK, kErrorNetnameDeleted},
    {EPROTO, kCrtEPROTO, kErrorInvalidData},
    {EBADMSG, kCrtEBADMSG, kErrorInvalidData},
    {EOVERFLOW, kCrtEOVERFLOW, kErrorArithmeticOverflow},
    {EILSEQ, kCrtEILSEQ, kErrorNoUnicodeTranslation},
    {ENOTSOCK, kCrtENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, kCrtEDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, kCrtEMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, kCrtEPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, kCrtENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, kCrtEPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, kCrtEPROTONOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, kCrtEOPNOTSUPP, kErrorNotSupported},   // files too: a copy or lock the file system lacks
    {EPFNOSUPPORT, kCrtEAFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, kCrtEAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, kCrtEADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, kCrtEADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, kCrtENETDOWN, WSAENETDOWN},
    {ENETUNREACH, kCrtENETUNREACH, kErrorNetworkUnreachable},
    {ENETRESET, kCrtENETRESET, WSAENETRESET},
    {ECONNABORTED, kCrtECONNABORTED, kErrorConnectionAborted},
    {ECONNRESET, kCrtECONNRESET, kErrorBrokenPipe},   // the other end of a pipe went away
    {ENOBUFS, kCrtENOBUFS, kErrorNoSystemResources},
    {EISCONN, kCrtEISCONN, WSAEISCONN},
    {ENOTCONN, kCrtENOTCONN, kErrorPipeNotConnected},
    {ESHUTDOWN, EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, kCrtEOTHER, WSAETOOMANYREFS},
    {ETIMEDOUT, kCrtETIMEDOUT, kErrorSemTimeout},
    {ECONNREFUSED, kCrtECONNREFUSED, kErrorConnectionRefused},
    {EHOSTDOWN, kCrtEHOSTUNREACH, WSAEHOSTDOWN},
    {EHOSTUNREACH, kCrtEHOSTUNREACH, kErrorHostUnreachable},
    {EALREADY, kCrtEALREADY, WSAEALREADY},
    {EINPROGRESS, kCrtEINPROGRESS, WSAEINPROGRESS},
    {ESTALE, ENOENT, ERROR_FILE_NOT_FOUND},   // a file removed under a network mount
    {EDQUOT, ENOSPC, kErrorDiskFull},
    {ECANCELED, kCrtECANCELED, ERROR_OPERATION_ABORTED},
    {EOWNERDEAD, kCrtEOWNERDEAD, ERROR_INVALID_HANDLE},
    {ENOTRECOVERABLE, kCrtENOTRECOVERABLE, ERROR_INVALID_HANDLE},
    {EREMOTEIO, EIO, kErrorIoDevice},
};

const HostError *rowOf(int host) noexcept {
    for (const HostError &row : kHostErrors)
        if (row.host == host) return &row;
    return nullptr;
}

}  // namespace

// A host errno without a row (one no stand-in meets) must still not pass for another error:
// the C runtime's "other error" and the system's "incorrect function" say only that it failed.
int CrtErrnoFromHost(int e) noexcept {
    if (e == 0) return 0;
    const HostError *row = rowOf(e);
    return row ? row->crt : kCrtEOTHER;
}

DWORD WinErrorFromHost(int e) noexcept {
    const HostError *row = rowOf(e);
    return row ? row->win : kErrorInvalidFunction;
}

namespace {

// The C runtime's messages, by errno; the numbers it leaves unused read "Unknown error".
constexpr const char *kCrtMessages[kCrtMessageCount + 1] = {
    "No error", "Operation not permitted", "No such file or directory", "No such process",
    "Interrupted function call", "Input/output error", "No such device or address", "Arg list too long",
    "Exec format error", "Bad file descriptor", "No child processes", "Resource temporarily unavailable",
    "Not enough space", "Permission denied", "Bad address", "Unknown error", "Resource device",
    "File exists", "Improper link", "No such device", "Not a directory", "Is a directory",
    "Invalid argument", "Too many open files in system", "Too many open files",
    "Inappropriate I/O control operation", "Unknown error", "File too large", "No space left on device",
    "Invalid seek", "Read-only file system", "Too many links", "Broken pipe", "Domain error",
    "Result too large", "Unknown error", "Resource deadlock avoided", "Unknown error", "Filename too long",
    "No locks available", "Function not implemented", "Directory not empty", "Illegal byte sequence",
    "Unknown error",
};

}  // namespace

const char *crtStrerror(int errnum) noexcept {
    return kCrtMessages[errnum >= 0 && errnum < kCrtMessageCount ? errnum : kCrtMessageCount];
}

}  // namespace kv::win
