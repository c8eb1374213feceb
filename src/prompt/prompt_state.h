// The prompt subsystem's state: one record, in parts by the file that
// works on each, and one reset.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// A message number not registered yet.
constexpr uint32_t kUnregisteredMessage = 0xFFFFFFFFu;

// The timing record of the prompt being timed, written by playback on the
// host's thread and read by the end timer.  Stores go start tick, duration,
// then state (release); the end timer loads the state first (acquire).
struct PromptTiming {
    std::atomic<int32_t> promptState;      // 0 idle, 1 timed, 2 cooperative stop acknowledged
    std::atomic<uint32_t> promptStartTick; // 0 = no start recorded
    std::atomic<uint32_t> promptDurationMs;
    std::atomic<int16_t> playingFlag; // kept only when busyFlagMode is 1
    // Set while playback is starting the output of the timed prompt: the
    // end timer does not end a prompt whose sound has not started yet.
    std::atomic<bool> outputStarting;
    // What the timed prompt's sound went to, so that the end timer ends it
    // only once the device has played it out (prompt_playback.cpp).
    std::atomic<int32_t> outputKind; // PromptOutputKind
    std::atomic<HWAVEOUT> outputDevice;
    std::atomic<uint32_t> outputBytes;   // whole frames handed to the device
    std::atomic<uint32_t> outputLimitMs; // after this long from outputTick it counts as played
    std::atomic<uint32_t> outputTick;    // host tick when the output started
};

enum PromptOutputKind { kOutputNone = 0, kOutputSound = 1, kOutputWaveOut = 2 };

// Playback (prompt_playback.cpp).  Every output call runs on the host's
// thread, so the device handles and headers need no lock.
struct PairSlot {
    HWAVEOUT handle;
    WAVEHDR header;
};
struct PlaybackState {
    WAVEFORMATEX currentFormat; // the image's 16-byte block, cbSize 0
    // The output the last request started, for the end timer's watch.
    PromptOutputKind lastKind;
    HWAVEOUT lastDevice;
    uint32_t lastBytes;
    uint32_t lastMs;
    HWAVEOUT singleHandle;
    WAVEHDR singleHeader;
    bool singleOpened; // set on first use, never cleared
    PairSlot slots[2];
};

// Volume (volume.cpp), on the host's thread.
struct VolumeState {
    uint32_t storedVolume = 0;
    uint32_t volumeFloor = 0; // 0 = no floor mapping
    double volumeScale = 1.0;
    uint32_t volumeCap = 0xFFFF;
};

// Notifications and the end timer (voice_notify.cpp).
struct VoiceNotifyState {
    // "NAVI_VOICE_START" / "NAVI_VOICE_END"; the start slot doubles as the
    // registered marker, so the end slot is stored first.
    std::atomic<uint32_t> startMessage{kUnregisteredMessage};
    std::atomic<uint32_t> endMessage{kUnregisteredMessage};
    std::atomic<int16_t> timerStopRequest{0};
    std::atomic<bool> busyReported{false};
    HANDLE endTimerThread = nullptr; // host's thread only
    // Set by a timed prompt's start and by a stop request; made with the
    // timer and closed when it is gone.
    std::atomic<HANDLE> endTimerWake{nullptr};
};

struct PromptState {
    PromptTiming timing;
    PlaybackState playback;
    VolumeState volume;
    VoiceNotifyState notify;
};
extern PromptState promptState;

// Back to the initial state: the outputs playback holds are closed first,
// then every part is reset.  The caller has stopped the end timer.
void PromptStateReset();
