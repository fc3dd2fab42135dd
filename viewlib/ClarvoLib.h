// Parla_ViewLib: the session library. One room-server session per process,
// driven through flat C functions; outcomes arrive as SessionEvent records
// through the event callback (called on library threads).
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define CLARVOLIB_API __attribute__((visibility("default")))
#else
#define CLARVOLIB_API
#endif

#ifdef __cplusplus
namespace parla::platform {
class MessageTarget;
}
typedef parla::platform::MessageTarget* ClarvoWindow;
extern "C" {
#else
typedef void* ClarvoWindow;
#endif

// Filled by the caller, copied by ClarvoLib_LoginServer.
typedef struct LoginRequest {
    int32_t reserved;          // 0
    char serverHost[32];       // name or dotted IPv4, NUL-terminated
    int32_t serverPort;        // TCP port
    int32_t gid;               // sent as GID
    int32_t roomId;            // sent as ROOMID
    char roomPara[128];        // sent as ROOMPARA
    int32_t level;             // sent as LEVEL; the own level that gates CMD_TOKEN_ASSIGN
    int32_t userValues[4];     // first 16 bytes of the member tail
    uint8_t memberBlock[128];  // sent verbatim, relayed to the other members
    uint8_t delayedPlayout;    // 1: received audio and video are played 1500 ms later
    ClarvoWindow window;       // receives WM_SESSION_AUDIO_LEVEL
} LoginRequest;

// 260 int32 values, zero-filled: [0] = kind, [1].. = fields of the kind.
#define SESSION_EVENT_VALUES 260
typedef struct SessionEvent {
    int32_t values[SESSION_EVENT_VALUES];
} SessionEvent;

// EVT_VIDEO_INFO: four NUL-terminated texts of this size from values[4] on
// (size "%d*%d", fps, codec, device).
#define SESSION_EVENT_TEXT 256

enum {
    EVT_LOGIN_ACK = 1184,       // [1] LOGINACK (0 = refused), [2] REASON
    EVT_KICKED = 1185,          //
    EVT_SIGNAL = 1186,          //
    EVT_LOGGED_IN = 1224,       // [1] own SID, [2] GROUPID
    EVT_MEMBER_JOIN = 1234,     // [1] SID, [2] LEVEL, [3] GID, [4]..[7] user values; data: block
    EVT_MEMBER_LEAVE = 1235,    // [1] SID
    EVT_MEMBER_LEVEL = 1236,    // [1] SID, [2] LEVEL
    EVT_CHAT_ENABLE = 1238,     // [1] SID, [2] CHATENABLE
    EVT_MAX_VIDEO_FLUX = 1274,  // [1] MAXVIDEOFLUX
    EVT_VIDEO_INFO = 1275,      // [1] SID, [2] HAVEVIDEO, [3] BITRATE; texts
    EVT_TOKEN_COUNT = 1324,     // [1] TOKENNUMBER
    EVT_TOKEN_STATUS = 1325,    // [1] SESSIONID, [2] TOKENID, [3] TOKENSTATUS, [4] COMMANDSESSIONID
    EVT_TOKEN_OP = 1326,        // [1] TOKENOP, [2] SESSIONID
    EVT_TOKEN_OP_EX = 1327,     // [1] TOKENOP, [2] TOKENOP_EX_P0, [3] TOKENOP_EX_P1
    EVT_TOKEN_CONFIG = 1328,    // [1] TOKENID, [2] TOKENENABLE, [3] TOKENDURATION
    EVT_VIDEO_GAP = 1524,       // [1] 0
    EVT_VIDEO_RATE = 1534,      // [1] display position, [2] received bytes per second
    EVT_DATA_READY = 1624,      //
    EVT_MEMBER_STAT = 1764,     // [1] MEMBER_STAT
    EVT_ERROR = 9912,           // [1] one of the ERR_* codes
};

enum {
    ERR_CONNECT = 1000,  // the login could not be sent
    ERR_CHANNEL = 1001,  // a channel thread failed
    ERR_SILENCE = 1002,  // no good control frame for more than 300000 ms
};

// Commands of ClarvoLib_Command.
enum {
    CMD_LEAVE = 0x1001,
    CMD_KICK = 0x1002,                // a1 = SID
    CMD_SET_LEVEL = 0x1003,           // a1 = SID, a2 = level
    CMD_DISABLE_CHAT = 0x1005,        // a1 = SID
    CMD_TOKEN_OP_1 = 0x1101,          // give up the own mic
    CMD_TOKEN_OP_2 = 0x1102,          // join the mic queue
    CMD_TOKEN_OP_3 = 0x1103,          // leave the mic queue
    CMD_TOKEN_OP_4 = 0x1104,          //
    CMD_TOKEN_ASSIGN = 0x1105,        // a1 = SID, a2 = mic; only with an own level above 100
    CMD_TOKEN_EX_1 = 0x1106,          // a1 = mic, a2 = 0 off / 1 free / 2 locked
    CMD_TOKEN_EX_2 = 0x1107,          // a1 = mic, a2 = duration
    CMD_TOKEN_EX_3 = 0x1108,          // a1 = SID, a2 = queue position
    CMD_TOKEN_OP_1_FOR = 0x1109,      // a1 = SID of the holder
    CMD_SET_MAX_VIDEO_FLUX = 0x1200,  // a2 = value
    CMD_VIDEO_INFO = 0x1201,          // a2 = pointer to a ClarvoVideoInfo
    CMD_SIGNAL = 0x1203,              //
    CMD_VIDEO_RECV_SWITCH = 0x1204,   // a2 = switch
    CMD_SESSION_PAIR = 0x1205,        // a2 = pointer to two int32
};

// The record CMD_VIDEO_INFO points to.
typedef struct ClarvoVideoInfo {
    int32_t sessionId, haveVideo, bitrate, videoSize, videoFps, videoCodec;
    char videoDevice[128];
} ClarvoVideoInfo;

// Parameter codes of ClarvoLib_SetParameters.
enum {
    PARAM_PROXY_HOST = 257,       // text
    PARAM_PROXY_PORT = 258,       // int
    PARAM_PROXY_TYPE = 261,       // int: 128 direct, 133 HTTP CONNECT, 144 SOCKS5
    PARAM_PROXY_AUTH = 262,       // int
    PARAM_PROXY_USER = 263,       // text
    PARAM_PROXY_PASSWORD = 264,   // text
    PARAM_AUDIO = 515,            // int
    PARAM_AUDIO_SEND = 516,       // int
    PARAM_AUDIO_PLAY = 517,       // int
    PARAM_VIDEO = 768,            // int
    PARAM_VIDEO_WIDTH = 771,      // int; the height becomes width * 3 / 4
    PARAM_VIDEO_FPS = 773,        // int
    PARAM_VIDEO_USER = 775,       // pointer
    PARAM_VIDEO_CALLBACK = 786,   // pointer to a ClarvoFrameCallback
    PARAM_VIDEO_BITRATE = 787,    // int, kbit/s
    PARAM_VIDEO_CAPTURE = 788,    // int
    PARAM_VIDEO_SEND = 800,       // int
    PARAM_VIDEO_DEVICE = 805,     // int
    PARAM_VIDEO_CODEC = 806,      // int: 0 WMV3, 1 MP42, other XVID
    PARAM_BLOCK = 816,            // up to 1024 bytes into a zeroed block; no effect
    PARAM_SLOT_MUTE = 1056,       // 2 bytes: slot 0..2, 1 mute / 0 unmute
    PARAM_EVENT_CALLBACK = 1537,  // pointer to a ClarvoEventCallback
    PARAM_EVENT_USER = 1538,      // pointer
    PARAM_LOGIN_TICKET = 1539,    // text: the room check's one-time ticket, sent with the login
};

// Values of PARAM_VIDEO_CODEC; any other value selects XVID.
enum {
    VIDEO_CODEC_WMV3 = 0,
    VIDEO_CODEC_MP42 = 1,
};

// Window message posted to LoginRequest.window: wParam = level 0..100 (negative:
// digital silence), lParam = -1 own microphone, 0xFFFF mixed playback, 0..2 mic slot.
#define WM_SESSION_AUDIO_LEVEL 2079

// Event callback: the record and the data block are valid only during the call.
// It runs on library threads, possibly several at once: copy and return. It may
// call ClarvoLib_Command, ClarvoLib_SendData and ClarvoLib_FetchData, but never
// ClarvoLib_LoginServer, ClarvoLib_CloseClient or ClarvoLib_Uninitial, which wait
// for the very thread that is running the callback.
// data is null and length 0 except for EVT_MEMBER_JOIN (the 128-byte member block).
typedef void (*ClarvoEventCallback)(const SessionEvent* event, const void* data, int32_t length,
                                    void* user);
// Video frame callback: pixels, byte count, the BITMAPINFOHEADER describing them,
// user pointer, sender SID (-1: own preview) and display position (-1: own preview).
typedef void (*ClarvoFrameCallback)(const void* pixels, int32_t bytes, const void* bitmapInfo,
                                    void* user, int32_t sid, int32_t position);

CLARVOLIB_API int ClarvoLib_Initial(void);
CLARVOLIB_API int ClarvoLib_Uninitial(void);
CLARVOLIB_API int ClarvoLib_GetVersion(void);
CLARVOLIB_API int ClarvoLib_GetVideoDeviceName(char* name, int index);
CLARVOLIB_API int ClarvoLib_LoginServer(const LoginRequest* request);
CLARVOLIB_API int ClarvoLib_CloseClient(void);
// a2 carries a pointer for CMD_VIDEO_INFO and CMD_SESSION_PAIR, hence pointer-sized.
CLARVOLIB_API int ClarvoLib_Command(int code, int a1, intptr_t a2);
CLARVOLIB_API int ClarvoLib_SendData(const char* text, int length, int addressee, int kind);
CLARVOLIB_API int ClarvoLib_FetchData(char* buffer, int capacity, int* from, int* to, int* kind);
CLARVOLIB_API int ClarvoLib_SetParameters(int code, const void* value, int len);
CLARVOLIB_API int ClarvoLib_RestartVideoCapture(void);
CLARVOLIB_API int ClarvoLib_Record_Start(const char* fileName, int mode);
CLARVOLIB_API int ClarvoLib_Record_Stop(int mode);
CLARVOLIB_API int ClarvoLib_DeleteMessage(int a, int b);

#ifdef __cplusplus
}
#endif
