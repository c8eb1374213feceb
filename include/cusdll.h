/*
 * cusdll.h - public interface of the cusdll device-adaptation module.
 *
 * A navigation host loads libcusdll.so (cusdll.dll on 32-bit Windows), fills
 * one HostConfig block with its settings and service entries, and drives the
 * module through the 32 CusDLL_ exports declared at the end of this file.
 *
 * Record layouts.  Every record that crosses this interface is a sequence of
 * little-endian words at fixed offsets.  On a 32-bit target the records have
 * exactly the historical sizes (HostConfig 524 bytes, RouteParams 12,
 * RoutePoint 272, PlaySoundRequest 16, SpeechJobItem 12, TtsResource 36) and
 * every field sits at its historical offset; this is checked at compile time
 * below.  On a 64-bit target every address-bearing field (pointers, host
 * entries, handles, file tokens) is pointer-sized (8 bytes) at its natural
 * alignment; all other fields keep their 32-bit width and order, so the
 * layout is the natural widening of the 32-bit one.  Use sizeof() and the
 * field names, never hard-coded offsets, when building records for 64-bit.
 *
 * Text.  "Narrow" text is zero-terminated 8-bit text in the system's
 * multibyte code page (GBK on the original devices).  "Wide" text is
 * zero-terminated UTF-16 in host byte order (cusdll_wchar).  Linux wchar_t is
 * 32-bit and is never used at this interface.
 *
 * Usable from C (C11 or later) and C++.
 */
#ifndef CUSDLL_H
#define CUSDLL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t cusdll_wchar;
#else
typedef uint16_t cusdll_wchar;
#endif

#if defined(_WIN32)
/* cusdll.dll names its exports in a module-definition file (cusdll.def). */
#define CUSDLL_API
#elif defined(CUSDLL_BUILDING)
#define CUSDLL_API __attribute__((visibility("default")))
#else
#define CUSDLL_API
#endif

/* The calling convention of every export and every host entry.  The
 * interface names none: on the devices it was made for there is one
 * convention, and a host compiled from its declarations for 32-bit x86
 * Windows gets its C compiler's default there, __cdecl (the caller pops the
 * arguments; names undecorated but for the leading underscore the .def file
 * takes away).  Written out, so that a host built with another default
 * (/Gz, -mrtd) still calls the module the way it was built.  Elsewhere (64-bit
 * and Linux) there is one convention and the macro is empty. */
#if defined(_WIN32) && defined(__i386__) || defined(_M_IX86)
#define CUSDLL_CALL __cdecl
#else
#define CUSDLL_CALL
#endif

/* A host file token: whatever the host's fileOpen returns (a FILE*, an index,
 * ...).  0 means "no file". */
typedef uintptr_t CusDllFile;

/* The code number the module passes as the first argument of every
 * routeDecodeCoord call (narrow route form).  A host decoder may use it to
 * tell the module's calls from its own; it never changes. */
#define CUSDLL_ROUTE_DECODE_CODE 201202251

/* Window message number of the system's quit message (see CusDLL_ProcMess). */
#define CUSDLL_WM_QUIT 18

struct TtsResource;
struct PointAdjustRecord;
struct HostConfig;

/* ---- Host entries (the thread each runs on: doc/integrating.md) ------- */

/* Opens an 8-bit path with a stdio mode ("rb"); returns a token or 0. */
typedef CusDllFile(CUSDLL_CALL *CusDllFileOpen)(const char *path, const char *mode);
/* fread semantics: returns the number of whole elements read. */
typedef uint32_t(CUSDLL_CALL *CusDllFileRead)(void *dst, uint32_t size, uint32_t count, CusDllFile file);
/* Present for the speech channel's start check; never called. */
typedef uint32_t(CUSDLL_CALL *CusDllFileWrite)(const void *src, uint32_t size, uint32_t count, CusDllFile file);
/* fseek semantics, 0 = done; origin 0 = from the start, 2 = from the end.  A
 * voice-pack segment or WAV file whose seek does not return 0 plays nothing. */
typedef int32_t(CUSDLL_CALL *CusDllFileSeek)(CusDllFile file, int32_t offset, int32_t origin);
/* ftell semantics. */
typedef int32_t(CUSDLL_CALL *CusDllFileTell)(CusDllFile file);
typedef int32_t(CUSDLL_CALL *CusDllFileClose)(CusDllFile file);
/* Heap used by the speech channel and TTS binding. */
typedef void *(CUSDLL_CALL *CusDllMemAlloc)(uint32_t size);
typedef void(CUSDLL_CALL *CusDllMemFree)(void *address);
/* 8-bit to wide conversion into dst (capacity in UTF-16 units); returns dst. */
typedef cusdll_wchar *(CUSDLL_CALL *CusDllToWide)(const char *src, cusdll_wchar *dst, int32_t capacity);
/* Wide to 8-bit conversion into dst (capacity in bytes); returns dst. */
typedef char *(CUSDLL_CALL *CusDllToNarrow)(const cusdll_wchar *src, char *dst, int32_t capacity);
/* Millisecond counter; the module subtracts readings as unsigned 32-bit. */
typedef uint32_t(CUSDLL_CALL *CusDllTickCount)(void);
/* Gain for waveMode 3: 65535 = unity, larger amplifies. */
typedef uint32_t(CUSDLL_CALL *CusDllSampleGain)(void);
/* Receives one GPS sentence on the reader thread; text valid during the call. */
typedef void(CUSDLL_CALL *CusDllGpsSentenceSink)(const char *text, int32_t length);
/* Writes the name (at most 63 bytes, relative to baseDir) of a new raw GPS log
 * into a zero-filled 64-byte buffer. */
typedef void(CUSDLL_CALL *CusDllGpsLogName)(char *name64);
/* Route memory. */
typedef void *(CUSDLL_CALL *CusDllRouteAlloc)(uint32_t size);
typedef void(CUSDLL_CALL *CusDllRouteFree)(void *address);
/* Must be present for the route record to be set up; never called. */
typedef void(CUSDLL_CALL *CusDllRouteReserved)(void);
/* Decodes a code text into map units; code is CUSDLL_ROUTE_DECODE_CODE. */
typedef int32_t(CUSDLL_CALL *CusDllRouteDecodeCoord)(int32_t code, const char *text, int32_t *x, int32_t *y);
/* Decodes a code text (1 to 9 characters) into map units. */
typedef int32_t(CUSDLL_CALL *CusDllRouteConvertPoint)(const char *text, int32_t *x, int32_t *y);
/* Adjusts a point: words 0..2 of the record (x, y, extent) are read back.
 * config is the module's own copy of the HostConfig block; a host that has
 * no use for it ignores it. */
typedef int32_t(CUSDLL_CALL *CusDllRouteAdjustPoint)(int32_t adjustMode, struct PointAdjustRecord *record,
                                                     const struct HostConfig *config);

/* TTS engine entries (the engine belongs to the host). */
typedef int32_t(CUSDLL_CALL *CusDllTtsCreate)(uintptr_t *engineHandle, void *workMemory, uint32_t workSize,
                                              uint32_t reserved1, struct TtsResource *resources, uint32_t resourceCount,
                                              uint32_t reserved2, const char *engineArg);
/* value is a number or, for callback parameters, a function address. */
typedef int32_t(CUSDLL_CALL *CusDllTtsSetParam)(uintptr_t engineHandle, uint32_t parameter, intptr_t value);
/* Present for the speech channel's start check; never called. */
typedef int32_t(CUSDLL_CALL *CusDllTtsGetParam)(uintptr_t engineHandle, uint32_t parameter, intptr_t *value);
/* Synthesises zero-terminated text (length -1), delivering samples through
 * the output callback set as parameter 1025 before it returns. */
typedef int32_t(CUSDLL_CALL *CusDllTtsSynthText)(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length);
typedef int32_t(CUSDLL_CALL *CusDllTtsStop)(uintptr_t engineHandle);
typedef int32_t(CUSDLL_CALL *CusDllTtsDestroy)(uintptr_t engineHandle);
/* A resource read callback: (source, destination, offset, count). */
typedef int32_t(CUSDLL_CALL *CusDllTtsReadProc)(uintptr_t source, void *dst, uint32_t offset, uint32_t count);
/* The output callback the module sets as parameter 1025: the engine hands it
 * each piece of 16-bit mono 16000 Hz samples during synthesis; 0 = taken,
 * anything else = refused (the engine then ends the synthesis).  The first
 * two words are not used. */
typedef int32_t(CUSDLL_CALL *CusDllTtsOutputProc)(uintptr_t unused1, uintptr_t unused2, const void *samples,
                                                  uint32_t byteCount);
/* The module's other callback parameters (515: returns 1; 1027, 518, 0:
 * return 0); their argument is not used. */
typedef int32_t(CUSDLL_CALL *CusDllTtsConstantProc)(uintptr_t unused);

/* ---- HostConfig: the configuration and service block ---------------- */

/* With speechMode 1 or 2 the speech channel starts only when all thirteen of
 * memAlloc, memFree, fileSeek, fileOpen, fileClose, fileRead, fileWrite,
 * ttsSynthText, ttsSetParam, ttsGetParam, ttsStop, ttsDestroy and ttsCreate
 * are set (fileWrite and ttsGetParam are never called).  Without them there
 * is no channel, CusDLL_PlaySoundEx returns -1, and the missing entries are
 * named once on standard error. */

typedef struct HostConfig {
    void *hostWindow;                  /*   0 owner of the TTS memory message box */
    uint32_t reserved4;                /*   4 not read */
    uint32_t notifyMessage;            /*   8 message number for voice start/end; 0 = registered names */
    uint32_t startWParam;              /*  12 wParam of voice start */
    uint32_t endWParam;                /*  16 wParam of voice end */
    int32_t endDelayMs;                /*  20 wait after a prompt's end before the end notification */
    int32_t startDelayMs;              /*  24 wait between the start notification and playback */
    int32_t padMode;                   /*  28 units: 1 lead-in, 2 silence before, 3 after, 4 both; tens+: blocks */
    int32_t busyFlagMode;              /*  32 1 = keep the prompt-playing flag */
    int32_t directWaveOut;             /*  36 1 = prompts through the module's wave-out device */
    int32_t waveMode;                  /*  40 3 = host gain, 4 = paired devices, >4 = 4 with a volume floor */
    int32_t gpsPortMode;               /*  44 units: read method; 10..19 init sentence; hundreds: KiB (method 3) */
    uint32_t reserved48;               /*  48 not read */
    int32_t baudRate;                  /*  52 GPS speed; 0 = 4800 */
    int32_t gpsSourceMode;             /*  56 1 = replay logs, 2 = port + raw recording, else port */
    int32_t *hostPlayingFlag;          /*  60 host flag cleared when a prompt has ended; may be null */
    uint32_t reserved64[2];            /*  64 not read */
    int32_t gpsBufferSize;             /*  72 written by the module: GPS read buffer size */
    char portName[16];                 /*  76 GPS device, e.g. "COM2:"; empty = "COM2:" */
    cusdll_wchar notifyWindowName[64]; /*  92 class name or title of the notification window */
    char baseDir[128];                 /* 220 data directory, no trailing separator */
    char *gpsBuffer;                   /* 348 written by the module: GPS read buffer */
    uint32_t reserved352[4];           /* 352 not read */
    int32_t ttsRole;                   /* 368 voice-file index, written by CusDLL_QRT_InitTTS */
    CusDllFileTell fileTell;           /* 372 */
    uint16_t reserved376;              /* 376 not read */
    int16_t speechMode;                /* 378 1 or 2 = speech channel in use (2: raised priority) */
    CusDllFileRead fileRead;           /* 380 */
    CusDllFileOpen fileOpen;           /* 384 */
    CusDllFileWrite fileWrite;         /* 388 */
    CusDllFileClose fileClose;         /* 392 */
    CusDllFileSeek fileSeek;           /* 396 */
    CusDllMemAlloc memAlloc;           /* 400 */
    CusDllMemFree memFree;             /* 404 */
    CusDllTtsSetParam ttsSetParam;     /* 408 */
    CusDllTtsGetParam ttsGetParam;     /* 412 */
    CusDllTtsSynthText ttsSynthText;   /* 416 */
    CusDllTtsCreate ttsCreate;         /* 420 */
    CusDllTtsDestroy ttsDestroy;       /* 424 */
    CusDllTtsStop ttsStop;             /* 428 */
    uint32_t reserved432;              /* 432 not read */
    int32_t ttsCacheCount;             /* 436 */
    int32_t ttsCacheBlockSize;         /* 440 */
    int32_t ttsCacheBlockExtra;        /* 444 */
    int32_t ttsHeapSize;               /* 448 */
    int32_t deviceCode;                /* 452 thousands digit 3 = cooperative thread stops */
    int32_t ttsResidentSize;           /* 456 0 = stream TTS resources */
    uint32_t reserved460[2];           /* 460 not read */
    CusDllRouteDecodeCoord routeDecodeCoord;   /* 468 */
    CusDllRouteAdjustPoint routeAdjustPoint;   /* 472 */
    CusDllRouteReserved routeReserved;         /* 476 */
    CusDllRouteFree routeFree;                 /* 480 */
    CusDllRouteAlloc routeAlloc;               /* 484 */
    CusDllRouteConvertPoint routeConvertPoint; /* 488 */
    CusDllGpsSentenceSink gpsSentenceSink;     /* 492 */
    CusDllTickCount tickCount;                 /* 496 */
    CusDllSampleGain sampleGain;               /* 500 */
    CusDllToWide toWide;                       /* 504 */
    CusDllToNarrow toNarrow;                   /* 508 */
    CusDllGpsLogName gpsLogName;               /* 512 */
    uint32_t reserved516[2];                   /* 516 not read */
} HostConfig;

/* ---- Route record ---------------------------------------------------- */

#define CUSDLL_ROUTE_MAX_POINTS 20
#define CUSDLL_ROUTE_NAME_UNITS 128 /* 127 UTF-16 units and a terminator */

/* Point kinds, with the letters the TNC list form uses for them. */
#define CUSDLL_POINT_D 0 /* destination */
#define CUSDLL_POINT_A 1
#define CUSDLL_POINT_P 2
#define CUSDLL_POINT_L 3

typedef struct RoutePoint {
    int32_t x;                                  /*   0 map units */
    int32_t y;                                  /*   4 map units */
    int32_t extent;                             /*   8 value exchanged with routeAdjustPoint */
    int32_t kind;                               /*  12 CUSDLL_POINT_* */
    cusdll_wchar name[CUSDLL_ROUTE_NAME_UNITS]; /*  16 zero-terminated */
} RoutePoint;

typedef struct RouteParams {
    int32_t pointCount;  /* 0 number of valid points, 0..20 */
    int32_t routeOption; /* 4 route option of the message */
    RoutePoint *points;  /* 8 array of CUSDLL_ROUTE_MAX_POINTS entries */
} RouteParams;

/* Built by the module for each routeAdjustPoint call. */
typedef struct PointAdjustRecord {
    int32_t words[12]; /* 0 x, 1 y, 2 extent (1..5000 else 200), 3 73759, 4 120, 5..11 0 */
} PointAdjustRecord;

/* ---- Prompts and speech ---------------------------------------------- */

/* The host's voice prompt request. image points at a canonical RIFF/WAVE
 * image whose buffer has room for any silence the module inserts. */
typedef struct PlaySoundRequest {
    void *image;           /* 0 address of the RIFF/WAVE image */
    int32_t timedBytes;    /* 4 byte count the prompt's duration is computed from */
    int32_t secondChannel; /* 8 0 = prompt channel, else second channel */
    int32_t preAnnounce;   /* 12 non-zero = announce and time the image first */
} PlaySoundRequest;

/* What a CusDLL_PlaySoundEx job may hold; the module keeps a copy of it while
 * the job runs.  A type-0 path may have up to 2047 bytes before its
 * terminator, a type-2 text up to 1023 UTF-16 units before its terminator, a
 * type-1 list up to CUSDLL_JOB_DATA_BYTES bytes (its length argument, taken
 * as unsigned).  Anything longer is refused. */
#define CUSDLL_JOB_DATA_BYTES 2048

/* One element of a CusDLL_PlaySoundEx item list (job type 1).  Step to the
 * next item by sizeof(SpeechJobItem), plus size for kinds 0 and 2.  A kind-4
 * item plays size - 16384 bytes from pointer + 44 (nothing for a size of
 * 16384 or less). */
typedef struct SpeechJobItem {
    int32_t kind;      /* 0 0 = WAV file, 2 = text, 4 = voice-pack segment */
    uintptr_t pointer; /* 4 path, text address, or voice-pack byte offset */
    int32_t size;      /* 8 bytes stepped over (0, 2) or segment size (4) */
} SpeechJobItem;

/* A resource descriptor handed to ttsCreate. */
typedef struct TtsResource {
    uintptr_t source;           /*  0 host file token or memory address */
    CusDllTtsReadProc readProc; /*  4 read callback */
    uint32_t reserved8;         /*  8 0 */
    uint32_t reserved12;        /* 12 0 */
    void *cacheArea1;           /* 16 */
    void *cacheArea2;           /* 20 */
    int32_t cacheCount;         /* 24 */
    int32_t cacheExtra;         /* 28 */
    int32_t cacheBlockSize;     /* 32 */
} TtsResource;

/* ---- Exports ----------------------------------------------------------- */

/* Copies the host block and sets the module up: 0 null block, 2 speech channel, else 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_BeforSysInit(const HostConfig *config);
/* Completes start-up (starts the prompt end timer); 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_AfterSysInit(void);
/* Shuts the module down (speech channel, TTS binding, end timer, GPS buffer, route record); 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_ExitNavi(void);
/* Starts the GPS reader thread; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_StartUpGPSThread(void);
/* Stops the GPS reader thread; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_ShutDownGPSThread(void);
/* Takes baudRate and portName from a HostConfig-shaped record for the next open; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_RestGPSCom(const HostConfig *config);
/* Run-time change {kind, value}: 0 source mode, 1 port mode, 2 wave mode; 0. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_HMIReserve1(const int32_t *kindAndValue);
/* 1 if the message number is the quit message (18), else 0. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_ProcMess(uint32_t message);
/* Plays a voice prompt; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_PlaySound(const PlaySoundRequest *request);
/* The prompt-playing flag (16-bit, sign-extended). */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_IsPlaySound(void);
/* 1 while the voice plays (speech channel or prompt status), else 0. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_GetPlayingStatus(void);
/* Current volume word (left low 16 bits, right high 16 bits). */
CUSDLL_API uint32_t CUSDLL_CALL CusDLL_GetVolume(void);
/* Sets the volume word; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_SetVolume(uint32_t volume);
/* Submits a speech job (type -1 stop, 0 WAV, 1 list, 2 text, 3 background, 4 voice pack).
 * Non-zero when taken; -1 for type 3, without a channel, for null data or a
 * length of 0, for data over the limits of CUSDLL_JOB_DATA_BYTES, for any other
 * type, and when a running job did not end within 2000 ms of being cut.  A
 * refused job changes nothing and posts no notification. */
/* The argument forms of CusDLL_PlaySoundEx, by type (data; length; result):
 *   -1 stop only:  any non-null pointer, not read; any non-zero length; 1.
 *    0 WAV file:   narrow (8-bit, system code page) zero-terminated path,
 *                  never UTF-16; any non-zero length; 1.
 *    1 item list:  SpeechJobItem records; their size in bytes; 1.
 *    2 text:       UTF-16 zero-terminated text; any non-zero length; 1.
 *    3 background: narrow zero-terminated path of a WAV file mixed under
 *                  the speech; any non-zero length; always -1 (not a job).
 *    4 voice pack: address of a 32-bit byte offset into VOICEWAVE.VPK;
 *                  the number of bytes to play; 1.
 * Any type returns -1 with a null data, a zero length, or no speech channel
 * (speechMode other than 1 or 2, or a required host entry missing), and for
 * data over CUSDLL_JOB_DATA_BYTES.  WAV files and voice-pack samples must
 * already be 16000 Hz mono 16-bit: their 44-byte header is stepped over unread
 * and nothing is converted. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_PlaySoundEx(const void *data, int32_t length, int32_t type);
/* Sets the TTS role and loads the engine from a resource directory: 0, or -1
 * for a null dir or when a text being spoken did not end within 2000 ms of
 * being cut (the binding is then left as it was). */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_QRT_InitTTS(const char *directory, int32_t role);
/* Releases the TTS engine binding: 0 if none existed, 1 when released, -1 when
 * a text being spoken did not end within 2000 ms of being cut (the binding is
 * then left as it was).  CusDLL_ExitNavi releases it too. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_QRT_UnInitTTS(void);
/* Sets the TTS voice role. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_ivTTS_SetRole(int32_t role);
/* Parses a route message into the module's record and points *result at it. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_RUD_GetRouteParams(int32_t unused, cusdll_wchar *message, RouteParams **result);
/* Writes the version text (GBK, 23 bytes and a terminator); 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_GetDLLVersion(char *buffer);
/* Writes an empty text; 1. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_GetSysRomVersion(char *buffer);
/* Do-nothing entries with fixed results. */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_Mode_Init(void);                  /* 1 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_Mode_Exit(void);                  /* 1 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_SetSysTime(void);                 /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_qxm_Timer(void);                  /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_QXM_Quit_New(void);               /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_SetMinimize(void);                /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_IfNeedExitInterfaceInMMode(void); /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_TouchCalibrate(void);             /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_HMIReserve2(void);                /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_HMIReserve3(void);                /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_HMIReserve4(void);                /* 0 */
CUSDLL_API int32_t CUSDLL_CALL CusDLL_HMIReserve5(void);                /* 0 */

/* ---- Layout checks ------------------------------------------------------ */

#ifdef __cplusplus
#define CUSDLL_STATIC_ASSERT static_assert
#else
#define CUSDLL_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
CUSDLL_STATIC_ASSERT(sizeof(HostConfig) == 524, "HostConfig is 524 bytes");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, notifyMessage) == 8, "notifyMessage");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, endDelayMs) == 20, "endDelayMs");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, padMode) == 28, "padMode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, waveMode) == 40, "waveMode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsPortMode) == 44, "gpsPortMode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, baudRate) == 52, "baudRate");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsSourceMode) == 56, "gpsSourceMode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, hostPlayingFlag) == 60, "hostPlayingFlag");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsBufferSize) == 72, "gpsBufferSize");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, portName) == 76, "portName");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, notifyWindowName) == 92, "notifyWindowName");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, baseDir) == 220, "baseDir");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsBuffer) == 348, "gpsBuffer");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, ttsRole) == 368, "ttsRole");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, fileTell) == 372, "fileTell");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, speechMode) == 378, "speechMode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, fileRead) == 380, "fileRead");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, memAlloc) == 400, "memAlloc");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, ttsSetParam) == 408, "ttsSetParam");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, ttsStop) == 428, "ttsStop");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, ttsCacheCount) == 436, "ttsCacheCount");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, deviceCode) == 452, "deviceCode");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, ttsResidentSize) == 456, "ttsResidentSize");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, routeDecodeCoord) == 468, "routeDecodeCoord");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, routeConvertPoint) == 488, "routeConvertPoint");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsSentenceSink) == 492, "gpsSentenceSink");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, tickCount) == 496, "tickCount");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, toNarrow) == 508, "toNarrow");
CUSDLL_STATIC_ASSERT(offsetof(HostConfig, gpsLogName) == 512, "gpsLogName");
CUSDLL_STATIC_ASSERT(sizeof(RouteParams) == 12, "RouteParams is 12 bytes");
CUSDLL_STATIC_ASSERT(offsetof(RouteParams, points) == 8, "points");
CUSDLL_STATIC_ASSERT(sizeof(RoutePoint) == 272, "RoutePoint is 272 bytes");
CUSDLL_STATIC_ASSERT(offsetof(RoutePoint, name) == 16, "name");
CUSDLL_STATIC_ASSERT(sizeof(PointAdjustRecord) == 48, "PointAdjustRecord is 48 bytes");
CUSDLL_STATIC_ASSERT(sizeof(PlaySoundRequest) == 16, "PlaySoundRequest is 16 bytes");
CUSDLL_STATIC_ASSERT(offsetof(PlaySoundRequest, preAnnounce) == 12, "preAnnounce");
CUSDLL_STATIC_ASSERT(sizeof(SpeechJobItem) == 12, "SpeechJobItem is 12 bytes");
CUSDLL_STATIC_ASSERT(offsetof(SpeechJobItem, size) == 8, "size");
CUSDLL_STATIC_ASSERT(sizeof(TtsResource) == 36, "TtsResource is 36 bytes");
CUSDLL_STATIC_ASSERT(offsetof(TtsResource, cacheArea1) == 16, "cacheArea1");
CUSDLL_STATIC_ASSERT(offsetof(TtsResource, cacheBlockSize) == 32, "cacheBlockSize");
#endif
CUSDLL_STATIC_ASSERT(sizeof(RoutePoint) == 272, "RoutePoint has no address fields");
CUSDLL_STATIC_ASSERT(sizeof(PointAdjustRecord) == 48, "PointAdjustRecord has no address fields");

#ifdef __cplusplus
}
#endif

#endif /* CUSDLL_H */
