// Walks arbitrary item lists with arbitrary lengths.
//
// The input's first four bytes are the job's length argument, the rest the
// list as it was copied into the job record (a record of 2048 bytes,
// cleared first, as the channel keeps it).  The record lies between two
// poisoned guard zones, so any read outside it is a fault; the walk must end
// and visit no more items than fit in the bytes it may read.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "speech/speech_internal.h"

namespace {

constexpr size_t kGuard = 256;

struct Guarded {
    alignas(8) uint8_t before[kGuard];
    alignas(8) uint8_t jobData[kJobDataBytes];
    alignas(8) uint8_t after[kGuard];
};

struct Seen {
    int items;
    int32_t lastKind;
};

void Visit(int32_t kind, uintptr_t, int32_t, void *context)
{
    Seen *seen = static_cast<Seen *>(context);
    seen->items++;
    seen->lastKind = kind;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static Guarded g;
    if (size < 4)
        return 0;
    int32_t length;
    memcpy(&length, input, 4);
    size_t listBytes = size - 4 < kJobDataBytes ? size - 4 : kJobDataBytes;
    memset(g.jobData, 0, sizeof g.jobData);
    memcpy(g.jobData, input + 4, listBytes);
    ASAN_POISON_MEMORY_REGION(g.before, kGuard);
    ASAN_POISON_MEMORY_REGION(g.after, kGuard);
    Seen seen = {0, 0};
    int visited = WalkItemList(g.jobData, length, Visit, &seen);
    ASAN_UNPOISON_MEMORY_REGION(g.before, kGuard);
    ASAN_UNPOISON_MEMORY_REGION(g.after, kGuard);
    uint32_t readable = static_cast<uint32_t>(length) < kJobDataBytes ? static_cast<uint32_t>(length) : kJobDataBytes;
    if (visited != seen.items || static_cast<uint32_t>(visited) > readable / sizeof(SpeechJobItem))
        abort();
    return 0;
}
