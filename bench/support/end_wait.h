// Waiting for a voice-end notification in a bench's own endpoint.
#pragma once

#include <cstdint>

#include "cusdll_receiver.h"
#include "platform/platform.h"

namespace bench {

// The platform clock when a message with wParam endWParam arrived (other
// messages are passed over); 0 when none came within timeoutMs of a message.
inline uint64_t EndReceivedAt(cusdll_receiver *r, uint64_t endWParam, int timeoutMs)
{
    cusdll_message m;
    while (cusdll_receiver_recv(r, &m, timeoutMs) == 1)
        if (m.wparam == endWParam)
            return PlNowMs();
    return 0;
}

} // namespace bench
