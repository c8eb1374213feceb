// The instances of one of the reference host's TTS engines: a few slots in
// static storage, the handle a slot's number + 1, and the parameters the
// module set on each, as it set them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tts_flite.h"

// What flite's and espeak-ng's engines keep of each instance.
struct TtsEngineInstance {
    bool used = false;
    std::atomic<bool> stopRequested{false};
    CusDllTtsOutputProc output = nullptr;
    TtsVoiceTable table;

    // A slot just claimed: the resources' table, no output yet, not stopped.
    void Begin(const TtsVoiceTable &voices)
    {
        stopRequested = false;
        output = nullptr;
        table = voices;
    }
};

// Instance has a `bool used`.  Entries run on the host's thread, except
// synthesis (on the module's worker) and ttsStop (any thread), which touch
// only their own instance.
template <typename Instance, int kSlots = 4> struct EngineTable {
    Instance slots[kSlots];
    std::mutex lock;

    // The slot a handle names, in use or not: ttsStop sets a flag from any
    // thread while a synthesis runs, without the lock.
    Instance *Slot(uintptr_t handle)
    {
        if (handle == 0 || handle > static_cast<uintptr_t>(kSlots))
            return nullptr;
        return &slots[handle - 1];
    }

    // The instance of a handle in use; with the lock held.
    Instance *Find(uintptr_t handle)
    {
        Instance *instance = Slot(handle);
        return instance != nullptr && instance->used ? instance : nullptr;
    }

    // A free slot, marked used, and its handle; nullptr when every slot is
    // taken.  With the lock held; the caller sets the rest.
    Instance *Claim(uintptr_t *handle)
    {
        for (int slot = 0; slot < kSlots; slot++) {
            if (slots[slot].used)
                continue;
            slots[slot].used = true;
            *handle = static_cast<uintptr_t>(slot + 1);
            return &slots[slot];
        }
        return nullptr;
    }

    // ttsStop of a TtsEngineInstance: called while its synthesis runs on another thread, it only sets it.
    int32_t Stop(uintptr_t handle)
    {
        Instance *instance = Slot(handle);
        if (instance == nullptr)
            return -1;
        instance->stopRequested = true;
        return 0;
    }

    // ttsDestroy of a TtsEngineInstance: the slot is free again and calls nothing.
    int32_t Release(uintptr_t handle)
    {
        std::lock_guard<std::mutex> hold(lock);
        Instance *instance = Find(handle);
        if (instance == nullptr)
            return -1;
        instance->used = false;
        instance->output = nullptr;
        return 0;
    }
};

// The parameters set on an instance, for ttsGetParam: each number once,
// its last value; past kMax numbers a new one is not kept.
struct TtsParamStore {
    static constexpr int kMax = 32;
    uint32_t numbers[kMax] = {};
    intptr_t values[kMax] = {};
    int count = 0;

    void Set(uint32_t number, intptr_t value)
    {
        int slot = 0;
        while (slot < count && numbers[slot] != number)
            slot++;
        if (slot == kMax)
            return;
        if (slot == count)
            count++;
        numbers[slot] = number;
        values[slot] = value;
    }

    bool Get(uint32_t number, intptr_t *value) const
    {
        for (int i = 0; i < count; i++) {
            if (numbers[i] == number) {
                *value = values[i];
                return true;
            }
        }
        return false;
    }
};
