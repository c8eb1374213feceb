// Window message lines.
#include "window_messages.h"

#include <cinttypes>

#include "host.h"
#include "json.h"

void PrintWindowMessage(FILE *out, const cusdll_message &m, uint64_t tMs, bool json)
{
    char name[256];
    bool named = cusdll_message_name(m.message, name, sizeof name) == 1;
    if (json) {
        JsonRecord record("message");
        record.Field("t", tMs).Field("message", m.message).Field("wparam", m.wparam).Field("lparam", m.lparam);
        if (named)
            record.Field("name", name);
        // The system's monotonic clock, so that another program can set the
        // message beside its own timings (a recording of the sound).
        record.Field("clock_ms", MonotonicMs());
        record.Print(out);
        return;
    }
    fprintf(out, "%8" PRIu64 " ms  message 0x%04" PRIX32 "%s%s  wParam %" PRIu64 "  lParam %" PRId64 "\n", tMs,
            m.message, named ? " " : "", named ? name : "", m.wparam, m.lparam);
    fflush(out);
}

int ReceiveUnlessInterrupted(cusdll_receiver *r, cusdll_message *m, uint64_t ms, int seen)
{
    int got = cusdll_receiver_recv(r, m, 0);
    if (got != 0 || ms == 0)
        return got;
    if (WaitReadableUnlessInterrupted(cusdll_receiver_wait_fd(r), ms, seen) != 1)
        return 0;
    return cusdll_receiver_recv(r, m, 0);
}
