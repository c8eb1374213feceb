// Directory search: FindFirstFileW, FindNextFileW, FindClose.
//
// Patterns are a directory and a last component with the wildcards "*" and
// "?"; "*.*" matches every name, as on the original platform.  Matches come
// in byte order of their names (the original platform gave its file
// system's order; a fixed order keeps replays repeatable), and "." and ".."
// are never reported.  The search keeps no list: each step looks for the
// smallest name after the previous one, so it needs no memory of its own
// and copes with files that come and go meanwhile.
#pragma once

#include "platform/pl_types.h"

#define MAX_PATH 260

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// 100-ns intervals since 1601-01-01 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The original platform's search record (it has an object id where desktop
// systems have a short name).
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};

// The name a search reported.
inline const char16_t *PlFoundName(const WIN32_FIND_DATAW &data) { return data.cFileName; }

// Starts a search and reports the first match; INVALID_HANDLE_VALUE when the
// directory is missing or nothing matches.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW *data);
// Reports the next match; FALSE when there is none.
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data);
// Ends a search (CloseHandle does the same).
BOOL FindClose(HANDLE search);
