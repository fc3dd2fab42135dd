/* Extra exports of libParla_ViewLib for headless tools and tests (not used
 * by the room client): feed the session's capture from a file, tap what the
 * session plays. Settings take effect at the next login. */
#pragma once

#include <stdint.h>

#include "viewlib/ClarvoLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives each 2560-byte block the audio engine plays (on its playback thread). */
typedef void (*ClarvoPcmTap)(const void* pcm, int32_t bytes, void* user);

/* 1: the next sessions take their microphone blocks from ClarvoLibTool_FeedCapture
 * instead of the input device; 0: the input device (default). Returns 1. */
CLARVOLIB_API int ClarvoLibTool_SetCaptureFeed(int on);
/* One 2560-byte block (40 ms of 16 kHz stereo PCM) as if captured now. 1 when
 * taken; 0 without a running audio engine in feed mode. Call every 40 ms, and
 * not concurrently with ClarvoLib_CloseClient. */
CLARVOLIB_API int ClarvoLibTool_FeedCapture(const void* pcm, int bytes);
/* A tap on the played blocks of the next sessions (null: none). Returns 1. */
CLARVOLIB_API int ClarvoLibTool_SetPlayoutTap(ClarvoPcmTap tap, void* user);

/* The voice path's latency trace (viewlib/audio/LatencyTrace.h) into the file
 * at path; null or empty: off (default). 1 done, 0 the file cannot be written. */
CLARVOLIB_API int ClarvoLibTool_SetLatencyTrace(const char* path);

/* Counters of the current session's voice path (all 0 without a session). */
typedef struct ClarvoVoiceStats {
    uint64_t blocksCaptured;  /* microphone blocks the engine got */
    uint64_t blocksSent;      /* encoded blocks sent on the stream channel */
    uint64_t packetsStored;   /* received blocks put into the jitter buffers */
    uint64_t unitsTaken;      /* 40 ms units the playback turns took from them */
    uint64_t unitsConcealed;  /* of them: concealed, no packet was due */
    uint64_t blocksPlayed;    /* playback turns (mixed blocks) */
    uint64_t blocksRefused;   /* mixed blocks the wave-out had no buffer for */
    uint64_t deviceUnderruns; /* the playback device ran dry */
    uint64_t blocksCut;       /* blocks cut or shortened above the play-out ceiling or target */
    uint64_t unitsLate;       /* concealed units whose packet came after their turn */
} ClarvoVoiceStats;
/* Fills out; 1 with a session, 0 without (out zeroed). */
CLARVOLIB_API int ClarvoLibTool_GetVoiceStats(ClarvoVoiceStats* out);

/* Counters of the current session's video path (all 0 without a session). */
typedef struct ClarvoVideoStats {
    uint64_t unitsEncoded;   /* units the capture hub made */
    uint64_t unitsSent;      /* units the video sender cut and sent */
    uint64_t packetsSent;    /* their fragments */
    uint64_t unitsQueued;    /* received units put into the play-out queues */
    uint64_t framesPlayed;   /* decoded pictures handed to the frame callback */
    uint64_t unitsUndecoded; /* units dropped at the decoder */
    uint64_t resendRequests; /* PT_RESEND_REQUEST sent */
    uint64_t resumes;        /* PT_VIDEO_RESUME sent (unit groups skipped) */
    uint64_t repeats;        /* packets sent again from the send history on request */
    uint64_t repairs;        /* fragments that arrived after a resend request */
    uint64_t repairMsTotal;  /* their time from the first request to arrival, summed (ms) */
    uint64_t repairMsMax;    /* and the longest (ms) */
    uint64_t duplicates;     /* fragments received that were held already */
    uint64_t outOfWindow;    /* fragments outside the receive window (late repeats, mostly) */
} ClarvoVideoStats;
/* Fills out; 1 with a session, 0 without (out zeroed). */
CLARVOLIB_API int ClarvoLibTool_GetVideoStats(ClarvoVideoStats* out);

#ifdef __cplusplus
}
#endif
