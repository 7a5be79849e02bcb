// The sender core: one cast to one receiver (control connection, greeting, host information,
// keep-alive, receiver messages), video and audio packets over UDP, the settings file, and
// the start-up and shutdown of all of it. Plain functions over one module-wide state block.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "NalUnit.h"
#include "tcpsocket.h"

struct VidRecord;
struct AudCapture;

// StartNewCast: the connection, the greeting or the UDP sockets failed.
#define ERR_CONNECT_FAILED (-11)

// The UI callbacks; any entry may be null. All run on the connection thread, never while the
// core holds its video or audio lock.
typedef struct CorvelinCallbacks {
    void (*OnCastStopped)();
    void (*OnNeedInputCode)(TcpSocket* conn, const uint8_t* msg, uint32_t len);
    void (*OnAudioStarted)();
    void (*OnAudioStopped)();
    void (*OnFullScreen)();
} CorvelinCallbacks;

// The core's one state block. Lock order: channelMutex (recursive) outermost; videoMutex and
// audioMutex only inside it and never held together. Fields read by the media threads or by
// the accessors without a lock are atomic.
struct CoreState {
    char szGreetingText[16];
    CorvelinCallbacks stCallbacks;
    pthread_t tcpThread;
    int32_t iTcpThreadStarted;
    std::atomic<int32_t> iQuitThread;
    TcpSocket stClientSocket;
    std::atomic<int32_t> iConnected;
    std::atomic<int32_t> iLinkLost;
    uint32_t uiLinkLostGen;             // connection the lost flag was raised on
    uint32_t uiConnGen;                 // advances whenever the control descriptor changes
    char szServerIp[16];                // as typed
    std::atomic<uint32_t> uiServerAddr;  // the same address, network order, for the media
    char szServerName[64];
    uint16_t usServerPort;
    std::atomic<int32_t> iVideoSocket;
    std::atomic<int32_t> iAudioSocket;
    std::atomic<uint16_t> usVideoPort;
    std::atomic<uint16_t> usAudioPort;
    int32_t iSrvType;
    std::atomic<int32_t> iFecEnable;
    std::atomic<uint16_t> usAudioSeq;
    std::atomic<uint32_t> uiAudioSsrc;
    std::atomic<uint16_t> usVideoSeq;
    std::atomic<uint32_t> uiVideoSsrc;
    std::atomic<int32_t> iWaitSps;
    pthread_mutex_t channelMutex;
    std::atomic<int32_t> iChannelWaiters;  // threads waiting for channelMutex (not passes)
    char szPinCode[4];
    int32_t iPinFresh;                  // PIN set since the last stop
    int32_t iEncoderType;
    std::atomic<int32_t> iScaleType;
    int32_t iResolution;
    int32_t iFrameRate;
    int32_t iGop;
    int32_t iRCValue;
    std::atomic<int32_t> iRCType;
    int32_t iScreenWidth;
    int32_t iScreenHeight;
    pthread_mutex_t videoMutex;
    VidRecord* pVidRecord;
    std::atomic<int32_t> iVideoCasting;
    pthread_mutex_t audioMutex;
    char* pszAudioDevice;
    AudCapture* pAudCapture;
    std::atomic<int32_t> iAudioCasting;
    std::atomic<int32_t> iPendingClosers;  // delayed socket closers not yet finished
    int32_t iCloserArmed;               // a closer is pending for connection uiCloserGen
    uint32_t uiCloserGen;
    int32_t iStopNotice;                // callbacks owed to the window (connection thread)
    uint32_t uiStopNoticeGen;           // connection state the notice belongs to
};

// The block itself, for the core's own modules and its tests.
extern CoreState g_stCore;

// Start-up and shutdown (GUI thread). CorvelinInit copies the table; 0.
int CorvelinInit(const CorvelinCallbacks* callbacks);
void CorvelinDeinit();

// Accessors and forwarders for the cast control type; they take no lock.
int CorvelinGetVideoCastState();
int CorvelinGetAudioCastState();
int CorvelinGetViewScale();
int CorvelinGetEncMode();
int CorvelinStartAudioCast();
int CorvelinStopAudioCast();
int CorvelinSingleScreen();

// Starting, stopping and changing a cast.
// 0; -1 bad argument or video not started; ERR_CONNECT_FAILED connection/greeting/UDP failed.
int StartNewCast(const char* ip, const char* name);
int CorvelinStopCast();                      // 0
int StopAllCast();                           // 0
int StartAudioCast();                        // 0 or -1
int StopAudioCast();                         // 0 or -1
int SingleScreen();                          // result of the full-screen send; -1 no video
int CorvelinSetPinCode(const char* code);    // 0; -1 for null
void CorvelinSetViewScale(int scaleType);
void CorvelinSetEncMode(int mode);

// Control messages and sockets.
int SendMsgToServer(int id);                 // 0 or -1
int SendHostInfoMsg();                       // 0
int SendGreeting2Srv(int fd);                // 0 or -1
// The length word and the payload each get timeoutMs in all.
// Length when all was sent; 0 when the time ran out; -1 on error.
int zq_tcp_write(int fd, const void* data, int length, int timeoutMs);
// Message length (bytes beyond capacity are read and dropped); 0 when the time ran out, the
// peer closed or the message is empty; -1 on error or a length above 4092.
int zq_tcp_read(int fd, void* buffer, int capacity, int timeoutMs);
int createUdpSocket();                       // descriptor or -1
int CloseAllSockets();                       // 0
void SelectTcpSocketOnce();
// Reads dotted IPv4 text as four decimal numbers 0..255 (network order); 0, or -1.
int ParseServerIp(const char* text, uint32_t* addr);

// The connection thread and the receiver's messages.
void OnTcpConnected(TcpSocket* sock);
// One received message (the socket layer's onMessage, under channelMutex). Keep-alives, stops
// and overflows act at once; the requests whose effect is a state (encoder reset, sound start
// or stop, full screen, PIN request) wait until no whole message waits behind them (1 s at
// most) and are carried out once each, the last one of each kind, in the order those came.
void processNetPacket(TcpSocket* sock, const uint8_t* msg, uint32_t len);
void OnReceiverLost(TcpSocket* sock);
int dealEncoderResetMsg(TcpSocket* sock, const uint8_t* msg, uint32_t len);  // 0 or -1
void updataAudioDeviceInfo();

// Media paths (encoder thread, audio capture thread).
void OnEncodedFrame(NalUnit* units, int32_t count);
void OnFecSliceCallback(int32_t streamIndex, const uint8_t* data, int32_t length);
void AudCaptureCb(uint8_t* pcm, int32_t length);
int CheckSilentChunk(const uint8_t* pcm, int32_t length);  // 1 silent 1920-byte chunk, else 0
int IsSilentChunk(const uint8_t* pcm);                      // 1 all 1920 bytes zero
void fec_log_callback(int32_t level, const char* format, ...);

// Settings file.
int SaveEncRcModeToFile(int mode);      // 0 or -1
int SaveScaleTypeToFile(int scaleType);  // 0 or -1
void GetCfgsFromFile();
