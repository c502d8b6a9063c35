#pragma once

// Error codes of the network library and their texts.
//
// Codes keep the numbers that peers and callers know: the library's own
// failures are small negative numbers and the four below; a failed socket
// call reports the socket-layer number of its errno (the table in
// socket_errors.cpp: connection refused 10061, timed out 10060, ...), and an
// errno without a number of its own as errno + 20000.

inline constexpr int kErrCouldNotCreateThread = -65536;
inline constexpr int kErrInvalidSocket = -65535;
inline constexpr int kErrAnotherConnection = -65534;
inline constexpr int kErrConnectionTimeout = -65533;

inline constexpr int kErrAccess = 10013;
inline constexpr int kErrInvalidArgument = 10022;
inline constexpr int kErrTooManyFiles = 10024;
inline constexpr int kErrWouldBlock = 10035;
inline constexpr int kErrAddressInUse = 10048;
inline constexpr int kErrNetUnreachable = 10051;
inline constexpr int kErrConnectionAborted = 10053;
inline constexpr int kErrConnectionReset = 10054;
inline constexpr int kErrNotConnected = 10057;
inline constexpr int kErrShutDown = 10058;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnectionRefused = 10061;
inline constexpr int kErrHostUnreachable = 10065;
inline constexpr int kErrHostNotFound = 11001;
inline constexpr int kErrNoData = 11004;
inline constexpr int kErrnoOffset = 20000;

// A connection's shared-memory channel could not be made (a full /dev/shm,
// no descriptor to spare): kErrChannel - errno. Its text is the system's
// reason ("No space left on device").
inline constexpr int kErrChannel = -70000;
inline constexpr int kErrChannelLast = kErrChannel - 4095;
inline bool isChannelError(int code) { return code <= kErrChannel && code >= kErrChannelLast; }

// The library's number for an errno value.
int socketErrorFromErrno(int error);
// The library's number for the current errno.
int lastSocketError();
// The library's number for a getaddrinfo result.
int resolverErrorCode(int gaiResult);

// The text of a code into buffer (at most size - 1 characters and a NUL;
// nothing when size is 0 or less). Returns 1 for the library's own codes and
// the length of the system's text otherwise.
int socketErrorText(int code, char *buffer, int size);
