// Speech channel and TTS binding: the operations behind the exports.
#pragma once

#include <cstdint>

void SpeechChannelStart();
// False when the worker could not be ended: it may still be inside a host
// entry, the engine's included.
bool SpeechChannelShutdown();
int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type);
int32_t GetChannelState();
// True while a channel exists.
bool SpeechChannelExists();

// For the engine binding: a text being spoken is cut and the worker waited
// for (a bounded time), so that the engine can be replaced or released
// while nothing runs inside it.  Does nothing when no text is spoken.
// False when the worker did not become idle in time: the engine may still
// be synthesising then.  The cut job's end is still posted, once, when it
// ends.
bool SpeechCutAndWaitIdle();

// -1 when a speaking text did not end in time for the engine to be
// replaced or released; the binding is then left as it was.
int32_t TtsInit(const char *directory);
int32_t TtsUninit();
// The end of the module's life: the instance is stopped and destroyed, and
// every block and file of the binding (the streamed cache areas included)
// goes back to the host.  With engineInUse (a worker that could not be
// ended may still be inside the engine), or when the uninit finds a text
// still inside it, nothing more is called or returned; the binding only
// forgets it all.  Either way the next life starts unbound.
void TtsBindingEnd(bool engineInUse);
int32_t TtsSetRole(int32_t role);
