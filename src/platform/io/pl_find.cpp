// Directory search over opendir/readdir.  See pl_find.h.
#include "platform/io/pl_find.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "platform/io/pl_file_internal.h"
#include "platform/thread/pl_thread.h"

namespace {

// Walks a directory one match at a time, holding only the split pattern and the last reported name
// in a pooled record. FindFirstFileW splits the path, claims a record and finds the first match
// before it makes a handle. FindNextFileW gets the record back from that handle and rescans the
// directory for the next name. Closing the handle returns the record through CloseFindRecord,
// while a failure before the handle exists must clear inUse itself.
struct FindRecord {
    std::atomic<bool> inUse;
    char directory[PATH_MAX];
    char pattern[NAME_MAX + 1];
    char last[NAME_MAX + 1]; // the name reported last
};

// A handful of searches at a time is all the module needs.
constexpr int kFindPoolSize = 8;
FindRecord findPool[kFindPoolSize];

// The compare-exchange lets two threads searching at once never claim the same record. A claimed
// record still holds its previous search's strings, so the caller must set them all.
FindRecord *TakeRecord()
{
    for (FindRecord &record : findPool) {
        bool expected = false;
        if (record.inUse.compare_exchange_strong(expected, true))
            return &record;
    }
    return nullptr;
}

void CloseFindRecord(void *payload) { static_cast<FindRecord *>(payload)->inUse.store(false); }

bool Matches(const FindRecord &record, const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // With no flags, "*" also matches names that begin with a dot, and letter case counts.
    return fnmatch(record.pattern, name, 0) == 0;
}

// Seconds since 1970 -> FILETIME.
FILETIME FileTimeOf(const struct timespec &when)
{
    // Shifts the epoch from 1970 to 1601, then counts in 100 ns steps: second 0 gives
    // 116444736000000000, split into high 0x019DB1DE and low 0xD53E8000.
    uint64_t ticks =
        (static_cast<uint64_t>(when.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(when.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void Fill(const FindRecord &record, const char *name, WIN32_FIND_DATAW *data)
{
    memset(data, 0, sizeof *data);
    // A name too long for the record is reported cut; it will not open,
    // which the caller sees as any unopenable file.
    if (!PlPathToUtf16(name, data->cFileName, MAX_PATH))
        data->cFileName[MAX_PATH - 1] = 0;
    char path[PATH_MAX];
    struct stat info;
    int n = snprintf(path, sizeof path, "%s/%s", record.directory, name);
    // A name that vanished since the scan, or a link to nothing, is still reported, with the sizes
    // and times left at zero by the memset.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || stat(path, &info) != 0) {
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return;
    }
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((info.st_mode & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    data->dwFileAttributes = attributes;
    // A file of 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    uint64_t size = static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    data->ftLastWriteTime = FileTimeOf(info.st_mtim);
    data->ftLastAccessTime = FileTimeOf(info.st_atim);
    data->ftCreationTime = FileTimeOf(info.st_ctim);
}

// The smallest matching name after record.last (or the smallest of all
// when first), copied into record.last; false when there is none.
bool Advance(FindRecord &record, bool first)
{
    DIR *dir = opendir(record.directory);
    if (dir == nullptr)
        return false;
    char best[NAME_MAX + 1];
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (!Matches(record, name))
            continue;
        // Skipping the last name itself is what moves the search on: with "b", "a", "c" on disk
        // and last "a", only "b" and "c" remain and "b" wins.
        if (!first && strcmp(name, record.last) <= 0)
            continue;
        if (!found || strcmp(name, best) < 0) {
            snprintf(best, sizeof best, "%s", name);
            found = true;
        }
    }
    closedir(dir);
    // When nothing is found, last keeps its value, so a later call can still report a greater name
    // created since.
    if (found)
        snprintf(record.last, sizeof record.last, "%s", best);
    return found;
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW *data)
{
    PlCheckTerminate();
    char path[PATH_MAX];
    if (data == nullptr || !PlUtf16ToPath(pattern, path, sizeof path))
        return INVALID_HANDLE_VALUE;
    const char *slash = strrchr(path, '/');
    const char *component = slash != nullptr ? slash + 1 : path;
    // A path ending in a separator has no pattern and is refused.
    if (component[0] == '\0' || strlen(component) > NAME_MAX)
        return INVALID_HANDLE_VALUE;
    FindRecord *record = TakeRecord();
    if (record == nullptr)
        return INVALID_HANDLE_VALUE;
    // "a*" searches ".", "/a*" searches "/", and "/logs/a*" searches "/logs"; without its own case
    // the root would come out as an empty string.
    if (slash == nullptr)
        snprintf(record->directory, sizeof record->directory, ".");
    else if (slash == path)
        snprintf(record->directory, sizeof record->directory, "/");
    else
        snprintf(record->directory, sizeof record->directory, "%.*s", static_cast<int>(slash - path), path);
    // "*.*" stands for every name, with or without a dot.
    const char *wanted = strcmp(component, "*.*") == 0 ? "*" : component;
    memcpy(record->pattern, wanted, strlen(wanted) + 1); // at most NAME_MAX bytes, checked above
    record->last[0] = '\0';
    if (!Advance(*record, true)) {
        record->inUse.store(false);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = PlHandleCreate(PL_OBJ_FIND, record, CloseFindRecord);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        record->inUse.store(false);
        return INVALID_HANDLE_VALUE;
    }
    Fill(*record, record->last, data);
    return handle;
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data)
{
    PlCheckTerminate();
    FindRecord *record = static_cast<FindRecord *>(PlHandlePayload(search, PL_OBJ_FIND));
    if (record == nullptr || data == nullptr || !Advance(*record, false))
        return FALSE;
    Fill(*record, record->last, data);
    return TRUE;
}

BOOL FindClose(HANDLE search)
{
    PlCheckTerminate();
    // Checking the kind first keeps this call from closing a file or event handle.
    if (PlHandlePayload(search, PL_OBJ_FIND) == nullptr)
        return FALSE;
    return CloseHandle(search);
}
