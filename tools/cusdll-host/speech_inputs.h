// What speak and say check before the module sees an input: the module
// steps over a WAV file's first 44 bytes unread and plays the rest as
// 16 kHz mono 16-bit, reads voice-pack ranges without bounds of its own,
// and takes text as zero-terminated UTF-16; anything else would play as
// noise, at the wrong speed, or as silence while reporting success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "text_input.h"

// Empty when path is a RIFF/WAVE file of 16000 Hz mono 16-bit PCM whose
// samples begin at byte 44; else why not, and how to convert it.
std::string CheckSpeechWave(const std::string &path);

// The size of baseDir/VOICEWAVE.VPK, or -1 (with *why) when it cannot be read.
int64_t VoicePackBytes(const std::string &baseDir, std::string *why);

// All of standard input as text (line breaks and tabs become spaces, a
// final line break goes); false with *why on a read error.
bool ReadTextFromStdin(std::string *text, std::string *why);

// --json: standard output carries the JSON records alone.  Returns the
// stream for them and sends what printf writes (the human lines) to
// standard error from here on.
FILE *TakeStdoutForJson();

// Sleeps up to ms, in short steps, until SIGINT or SIGTERM has come.
void SleepUnlessInterrupted(uint64_t ms);
