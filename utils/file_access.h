#pragma once

// Access, share and disposition values of the file streams and file mappings.
// They keep the numbers that stored settings and callers already pass around, so code
// that opens files reads the same on every platform. Only the access bits and the
// disposition matter here: share modes have no meaning for POSIX files and are kept
// only to be stored and handed back.

#include <cstdint>

inline constexpr unsigned GENERIC_READ = 0x80000000u;
inline constexpr unsigned GENERIC_WRITE = 0x40000000u;
inline constexpr unsigned FILE_SHARE_READ = 0x00000001u;
inline constexpr unsigned FILE_SHARE_WRITE = 0x00000002u;

// Low two bits of a file stream's mode: 2 opens or creates, 3 creates and truncates,
// 0 and 1 open an existing file. Bit 2 asks for sequential read-ahead.
inline constexpr unsigned KFILE_OPEN_EXISTING = 0u;
inline constexpr unsigned KFILE_OPEN_ALWAYS = 2u;
inline constexpr unsigned KFILE_CREATE_ALWAYS = 3u;
inline constexpr unsigned KFILE_SEQUENTIAL_SCAN = 4u;
