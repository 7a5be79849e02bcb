// Threads: GUI runs start/stop/settings; TcpConnectionThread keep-alive, timeout and messages.
// Crossing: connection, PIN, settings (channelMutex); recorder (videoMutex); capture (audioMutex).
// The encoder and audio threads read only atomic fields and take no lock; closers channelMutex.
// Callers waiting for channelMutex are counted (atomic) so the connection thread yields to them.
#include "Corvelin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "AudCapture.h"
#include "FecStream.h"
#include "VidRecord.h"
#include "XcbWrapper.h"
#include "about_config.h"
#include "atomicfile.h"
#include "bindir.h"
#include "ctrlmsg.h"
#include "resolution.h"
#include "textfield.h"
#include "trace.h"

CoreState g_stCore;

namespace {

CoreState& S = g_stCore;

const int kRtpHeaderLen = 12;
const int kMaxSingleUnit = 1446;   // payload of a single-unit video packet
const int kMaxFragment = 1444;     // payload of a video fragment
const int kAudioChunk = 1920;
const int kAudioPacket = kRtpHeaderLen + kAudioChunk;
const int kMaxGreetingExchanges = 10;
const int kGreetingBudgetMs = 3000;  // the whole greeting, however the receiver paces it

// Callbacks owed to the window after a cast ended outside the connection thread.
const int32_t kNoticeAudioStopped = 1;
const int32_t kNoticeCastStopped = 2;

class Lock {
public:
    explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t& m_;
};

// channelMutex for everyone but the connection thread's own passes. The lock is not fair: the
// count of waiters makes that thread leave it to them between its passes instead of taking it
// again at once.
class ChannelLock {
public:
    ChannelLock() {
        S.iChannelWaiters++;
        pthread_mutex_lock(&S.channelMutex);
        S.iChannelWaiters--;
    }
    ~ChannelLock() { pthread_mutex_unlock(&S.channelMutex); }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;
};

// Marks the senders for callers that already hold channelMutex (perhaps under the video or
// audio lock): they do not take it again.
struct ChannelHeld {};
int SendMsgToServer(int id, ChannelHeld);
int SendHostInfoMsg(ChannelHeld);

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void CallCallback(void (*cb)()) {
    if (cb) cb();
}

void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void DrawVideoCounters() {
    S.usVideoSeq = static_cast<uint16_t>(random() & 0xFFFF);
    S.uiVideoSsrc = static_cast<uint32_t>(random());
}

void DrawAudioCounters() {
    S.usAudioSeq = static_cast<uint16_t>(random() & 0xFFFF);
    S.uiAudioSsrc = static_cast<uint32_t>(random());
}

int32_t RcValueOf(int mode) {
    switch (mode) {
        case EN_RC_CRF: return 26;
        case EN_RC_CQP: return 23;
        default: return 6144;
    }
}

// Opens and starts a recorder with the current settings (caller holds videoMutex); true when
// one runs, else none is left.
bool StartRecorderLocked(const char* func) {
    VidRecordParam param;
    param.iEncoderType = S.iEncoderType;
    param.iResolution = S.iResolution;
    param.iScaleType = S.iScaleType;
    param.iRCType = S.iRCType;
    param.iRCValue = S.iRCValue;
    param.iFrameRate = S.iFrameRate;
    param.iGop = S.iGop;
    param.pfnEncodedFrame = OnEncodedFrame;
    S.pVidRecord = VidRecord_Open(&param);
    if (!S.pVidRecord) {
        TRACE_IN(func, "Failed to open video recorder!\n");
        return false;
    }
    DrawVideoCounters();
    S.iWaitSps = 1;
    if (VidRecord_Start(S.pVidRecord) != 0) {
        TRACE_IN(func, "Failed to start video recorder!\n");
        VidRecord_Destroy(S.pVidRecord);
        S.pVidRecord = nullptr;
        return false;
    }
    return true;
}

// Re-creates the running encoder with the current settings (caller holds videoMutex).
void ResetRecorderLocked(const char* func) {
    if (!S.pVidRecord) {
        TRACE_IN(func, "video recorder is null\n");
        return;
    }
    VidResetParam p;
    p.iResolution = S.iResolution;
    p.iFrameRate = S.iFrameRate;
    p.iGop = S.iGop;
    p.iRCType = S.iRCType;
    p.iRCValue = S.iRCValue;
    if (VidRecord_Reset(S.pVidRecord, &p) == 0) {
        TRACE_IN(func, "reset encoder success\n");
    } else {
        TRACE_IN(func, "reset video recorder failed\n");
    }
}

// Frees the source name and asks PulseAudio for the current one (caller holds audioMutex).
void LoadAudioDeviceLocked(const char* func) {
    free(S.pszAudioDevice);
    S.pszAudioDevice = nullptr;
    char* name = nullptr;
    if (AudCapture_GetDefaultDevice(&name) == 0 && name) {
        S.pszAudioDevice = name;
        TRACE_IN(func, "pulse audio default device name:%s\n", name);
    } else {
        free(name);
        TRACE_IN(func, "failed to get pulse audio default device!");
    }
}

// Announces the audio, then opens and starts the capture of the known source (caller holds
// audioMutex); 0, or -1 with no capture left.
int StartCaptureLocked(const char* func) {
    TRACE_IN(func, "start audio cast\n");
    SendMsgToServer(EN_MSG_ASTART_SHARE, ChannelHeld());
    S.pAudCapture = AudCapture_Open(S.pszAudioDevice, AudCaptureCb);
    if (!S.pAudCapture) {
        TRACE_IN(func, "Failed to open audio capture!\n");
        return -1;
    }
    if (AudCapture_Start(S.pAudCapture) != 0) {
        TRACE_IN(func, "Failed to start audio capture!\n");
        AudCapture_Close(S.pAudCapture);
        S.pAudCapture = nullptr;
        S.iAudioCasting = 0;
        return -1;
    }
    DrawAudioCounters();
    S.iAudioCasting = 1;
    return 0;
}

void ReadScreenSize(const char* func) {
    int32_t w = 0, h = 0;
    if (XcbCapture_GetResolution(&w, &h) == 0) {
        S.iScreenWidth = w;
        S.iScreenHeight = h;
    } else {
        TRACE_IN(func, "XcbCapture_GetResolution failed\n");
    }
}

// Whether video casts (read under videoMutex); "video is not casting!" when it does not.
bool VideoCastingElseTrace(const char* func) {
    Lock v(S.videoMutex);
    if (S.iVideoCasting != 0) return true;
    TRACE_IN(func, "video is not casting!\n");
    return false;
}

// Stops and closes the running capture (caller holds audioMutex); true when one ran.
bool StopCaptureLocked(bool sendStop) {
    if (!S.pAudCapture) return false;
    if (sendStop) SendMsgToServer(EN_MSG_ASTOP_SHARE, ChannelHeld());
    AudCapture_Stop(S.pAudCapture);
    AudCapture_Close(S.pAudCapture);
    S.pAudCapture = nullptr;
    S.iAudioCasting = 0;
    return true;
}

// Stops and destroys the running recorder (caller holds videoMutex); true when one ran.
bool StopRecorderLocked(bool sendStop) {
    if (!S.pVidRecord) return false;
    if (sendStop) SendMsgToServer(EN_MSG_VSTOP_SHARE, ChannelHeld());
    VidRecord_Stop(S.pVidRecord);
    VidRecord_Destroy(S.pVidRecord);
    S.pVidRecord = nullptr;
    S.iVideoCasting = 0;
    S.iWaitSps = 1;
    return true;
}

// The receiver-lost drop: media stopped without messages, PIN and sockets kept.
void DropReceiver() {
    bool audio, video;
    {
        Lock a(S.audioMutex);
        audio = StopCaptureLocked(false);
    }
    if (audio) CallCallback(S.stCallbacks.OnAudioStopped);
    {
        Lock v(S.videoMutex);
        video = StopRecorderLocked(false);
    }
    if (video) CallCallback(S.stCallbacks.OnCastStopped);
}

// fromStart: the stop that a new start performs itself keeps a PIN set since the last stop.
// True when a video cast was stopped.
bool StopAllCastImpl(bool fromStart) {
    ChannelLock c;
    bool video;
    {
        Lock v(S.videoMutex);
        video = S.iVideoCasting == 1;
    }
    {
        // a capture left running without video is stopped as well, without a message
        Lock a(S.audioMutex);
        StopCaptureLocked(video && S.iAudioCasting == 1);
    }
    if (!video) return false;
    bool stopped = false;
    {
        Lock v(S.videoMutex);
        if (S.iVideoCasting == 1) stopped = StopRecorderLocked(true);
    }
    if (!(fromStart && S.iPinFresh)) memset(S.szPinCode, 0, sizeof S.szPinCode);
    S.iPinFresh = 0;
    return stopped;
}

// Connects, greets and opens the UDP sockets; 0, or -1 with the connection closed.
int ConnectToServer(const char* ip, const char* name) {
    if (S.stClientSocket.iSocket_ > 0) {
        TRACE("already connected to server\n");
        return 0;
    }
    S.iConnected = 0;
    uint32_t addr = 0;
    char canonical[16] = {0};
    if (ParseServerIp(ip, &addr) == 0) {
        uint32_t h = ntohl(addr);
        snprintf(canonical, sizeof canonical, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255,
                 (h >> 8) & 255, h & 255);
    }
    if (!canonical[0] || CreateTcpClient(canonical, CTRL_SERVER_PORT, &S.stClientSocket) != 0) {
        TRACE("create tcp client failed.\n");
        return -1;
    }
    S.uiConnGen++;
    CopyTextField(S.szServerIp, sizeof S.szServerIp, ip);
    S.uiServerAddr = addr;
    CopyTextField(S.szServerName, sizeof S.szServerName, name);
    S.usServerPort = CTRL_SERVER_PORT;
    if (SendGreeting2Srv(S.stClientSocket.iSocket_) != 0) {
        CloseTcpSocket(&S.stClientSocket);
        S.uiConnGen++;
        TRACE("greeting to server failed\n");
        return -1;
    }
    S.iLinkLost = 0;
    S.stClientSocket.lastActive = GetCurSeconds();
    S.iConnected = 1;
    S.iVideoSocket = createUdpSocket();
    S.iAudioSocket = createUdpSocket();
    if (S.iVideoSocket <= 0 || S.iAudioSocket <= 0) {
        TRACE("create udp socket failed\n");
        CloseTcpSocket(&S.stClientSocket);
        S.uiConnGen++;
        S.iConnected = 0;
        return -1;
    }
    return 0;
}

void* DelayedCloseThread(void* arg) {
    uint32_t gen = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    SleepMs(10);
    {
        ChannelLock c;
        if (S.uiCloserGen == gen) S.iCloserArmed = 0;
        // a new cast may have started meanwhile: close only the connection of this stop
        if (S.uiConnGen == gen) CloseAllSockets();
    }
    S.iPendingClosers--;
    return nullptr;
}

// Starts the closer of a connection unless one is already pending for it (caller holds
// channelMutex): a burst of stops costs one thread.
void StartDelayedClose(uint32_t gen) {
    if (S.iCloserArmed && S.uiCloserGen == gen) return;
    S.iCloserArmed = 1;
    S.uiCloserGen = gen;
    S.iPendingClosers++;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(gen));
    if (pthread_create(&t, &attr, DelayedCloseThread, arg) != 0) {
        S.iPendingClosers--;
        S.iCloserArmed = 0;
    }
    pthread_attr_destroy(&attr);
}

void dealTickMsg(TcpSocket* sock) { sock->lastActive = GetCurSeconds(); }

void dealVStopShareMsg() {
    ChannelLock c;
    uint32_t gen = S.uiConnGen;  // the connection this stop came on
    // the window hears once per cast, however many stops the receiver sends
    if (StopAllCastImpl(false)) CallCallback(S.stCallbacks.OnCastStopped);
    StartDelayedClose(gen);
}

void dealAStartShareMsg() {
    StartAudioCast();
    CallCallback(S.stCallbacks.OnAudioStarted);
}

void dealAStopShareMsg() {
    StopAudioCast();
    CallCallback(S.stCallbacks.OnAudioStopped);
}

void dealFullScreenMsg() {
    SingleScreen();
    StartAudioCast();
    CallCallback(S.stCallbacks.OnFullScreen);
}

void dealConnectionOverflowMsg() {
    // nothing reaches the receiver any more: end the cast so the window shows it. The media
    // threads stop first: one that still ran could send on a number that a close freed and
    // another thread's socket took.
    DropReceiver();
    CloseAllSockets();
}

void dealNeedInputCodeMsg(TcpSocket* sock, const uint8_t* msg, uint32_t len) {
    if (S.stCallbacks.OnNeedInputCode) S.stCallbacks.OnNeedInputCode(sock, msg, len);
}

// A flooding receiver must not keep the lock from the window: one hold of channelMutex by the
// connection thread hands the messages of at most this much time to their handlers; the rest
// waits in the receive buffer and the socket.
const std::chrono::milliseconds kHoldBudget(50);

// The current hold's start (guarded by channelMutex).
std::chrono::steady_clock::time_point g_holdStart;

void BeginHold() { g_holdStart = std::chrono::steady_clock::now(); }

// After each handled message (caller holds channelMutex).
void CountHeldMessage(TcpSocket* sock) {
    if (std::chrono::steady_clock::now() - g_holdStart >= kHoldBudget) TcpSocketPauseParse(sock);
}

// The receiver's requests whose effect is a state (the encoder's settings, the sound on or
// off, the full screen, the PIN prompt) are gathered while more of its messages wait, and
// carried out once: a backlog of any size costs a few restarts, not one per message, so that
// it is worked off in moments and cannot keep a receiver that has gone. They run in the order
// in which the last one of each kind came. Keep-alives, stops and overflows act at once.
enum PendingKind { kPendingReset, kPendingAudio, kPendingFullScreen, kPendingPin, kPendingKinds };

// Requests that wait longer than this are carried out even while more messages wait: a
// receiver that floods without a pause still sees its requests acted on.
const std::chrono::milliseconds kPendingAge(1000);

struct PendingRequests {
    uint32_t gen = 0;                          // the connection they came on
    std::chrono::steady_clock::time_point since;  // when the oldest came
    uint64_t order = 0;                        // requests noted; 0: none waits
    uint64_t at[kPendingKinds] = {};           // order of the last of each kind; 0: none
    EncoderResetFields reset = {};
    bool audioOn = false;
    std::vector<uint8_t> pin;                  // the last PIN request as received
};

PendingRequests g_pending;  // guarded by channelMutex

// Notes a request of this kind as the latest (caller holds channelMutex); true when it
// replaces one of its kind that waited.
bool HoldRequest(PendingKind kind) {
    if (g_pending.order == 0 || g_pending.gen != S.uiConnGen) {
        g_pending = PendingRequests();
        g_pending.gen = S.uiConnGen;
        g_pending.since = std::chrono::steady_clock::now();
    }
    const bool replaces = g_pending.at[kind] != 0;
    g_pending.at[kind] = ++g_pending.order;
    return replaces;
}

void ApplyEncoderReset(const EncoderResetFields& f);

// Carries out the requests that wait, if they belong to the open connection (caller holds
// channelMutex); they are gone afterwards either way.
void RunPendingRequests() {
    if (g_pending.order == 0) return;
    PendingRequests p = std::exchange(g_pending, PendingRequests());
    PendingKind kinds[kPendingKinds] = {kPendingReset, kPendingAudio, kPendingFullScreen,
                                        kPendingPin};
    std::sort(kinds, kinds + kPendingKinds,
              [&p](PendingKind a, PendingKind b) { return p.at[a] < p.at[b]; });
    for (PendingKind kind : kinds) {
        // a request of a connection that has ended (a stop, a new cast) is void
        if (p.at[kind] == 0 || p.gen != S.uiConnGen) continue;
        switch (kind) {
            case kPendingReset: ApplyEncoderReset(p.reset); break;
            case kPendingAudio: p.audioOn ? dealAStartShareMsg() : dealAStopShareMsg(); break;
            case kPendingFullScreen: dealFullScreenMsg(); break;
            case kPendingPin:
                dealNeedInputCodeMsg(&S.stClientSocket, p.pin.data(),
                                     static_cast<uint32_t>(p.pin.size()));
                break;
            default: break;
        }
    }
}

// Carries out the requests that wait once no whole message of the receiver waits behind them,
// or once they have waited long enough (caller holds channelMutex).
void RunPendingRequestsWhenDue() {
    if (g_pending.order == 0) return;
    if (g_pending.gen == S.uiConnGen &&
        std::chrono::steady_clock::now() - g_pending.since < kPendingAge &&
        TcpSocketHasWaitingMessage(&S.stClientSocket))
        return;
    RunPendingRequests();
}

// A window call waiting for channelMutex goes first (bounded, so that the connection thread
// still gets its turn when calls follow each other without a gap).
void LetWaitersIn() {
    for (int i = 0; i < 500 && S.iChannelWaiters > 0 && !S.iQuitThread; ++i) SleepMs(1);
}

// Hands the messages that an earlier hold left in the receive buffer to their handlers, within
// the budget (caller holds channelMutex). False while whole messages remain: nothing more may
// be read before them.
bool ParseBuffered() {
    if (!TcpSocketHasMessage(&S.stClientSocket)) return true;
    ParseMsg(&S.stClientSocket);
    return !TcpSocketHasMessage(&S.stClientSocket);
}

// Completes the pending connect (its first write event) and nothing more: what the receiver
// sent with its reply is the connection thread's to handle, after the start, like any other
// message (caller holds channelMutex).
void CompleteConnectOnce() {
    int fd = S.stClientSocket.iSocket_;
    if (fd <= 0) return;
    fd_set rs, ws, es;
    GetTcpSocketFdSets(&rs, &ws, &es);
    FD_ZERO(&rs);
    timeval tv = {1, 0};
    if (select(fd + 1, &rs, &ws, &es, &tv) > 0) {
        DispatchTcpSocketEvents(&S.stClientSocket, &rs, &ws, &es);
    }
}

void* TcpConnectionThread(void*) {
    pthread_setname_np(pthread_self(), "tcp connection");
    while (!S.iQuitThread) {
        bool idle;
        LetWaitersIn();
        {
            Lock c(S.channelMutex);
            BeginHold();
            if (S.iLinkLost) {
                bool current = S.uiLinkLostGen == S.uiConnGen;
                S.iLinkLost = 0;
                if (current) DropReceiver();
            }
            if (S.iStopNotice) {
                int32_t notice = S.iStopNotice;
                S.iStopNotice = 0;
                // a notice of a connection that a new start already replaced is stale
                if (S.uiStopNoticeGen == S.uiConnGen) {
                    if (notice & kNoticeAudioStopped) CallCallback(S.stCallbacks.OnAudioStopped);
                    if (notice & kNoticeCastStopped) CallCallback(S.stCallbacks.OnCastStopped);
                }
            }
            idle = S.stClientSocket.iSocket_ <= 0 || S.iConnected != 1;
            if (!idle) {
                int64_t now = GetCurSeconds();
                if (now - S.stClientSocket.lastTick > 1) {
                    uint8_t tick = EN_MSG_TICK;
                    if (TcpSocketSendData(&S.stClientSocket, &tick, 1) != 0) {
                        TRACE("TcpSocketSendData failed.\n");
                    }
                    S.stClientSocket.lastTick = now;
                }
                // Messages of the receiver that wait unhandled (a slow handler, the window's
                // hold, a flood faster than the handlers) are no silence: the core is behind,
                // and the keep-alives among them or behind them only wait their turn.
                if (now - S.stClientSocket.lastActive > 8 &&
                    TcpSocketHasWaitingMessage(&S.stClientSocket))
                    S.stClientSocket.lastActive = now;
                if (S.stClientSocket.iSocket_ > 0 && S.iConnected == 1 &&
                    now - S.stClientSocket.lastActive > 8) {
                    TRACE("not receive data from receiver for 8 seconds, drop tcp connect.\n");
                    TRACE("CurTime:%d stClientSocket.lastActive:%d\n", static_cast<int32_t>(now),
                          static_cast<int32_t>(S.stClientSocket.lastActive));
                    DropReceiver();
                    CloseAllSockets();
                }
            }
        }
        if (idle) {
            SleepMs(50);
            continue;
        }
        SelectTcpSocketOnce();
    }
    return nullptr;
}

// Returns the start-code length (4 or 3), 0 when the unit has none, -1 when the unit is too
// short to hold a start code and the byte behind it.
int StartCodeLen(const uint8_t* p, int32_t n) {
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return n >= 5 ? 4 : -1;
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return n >= 4 ? 3 : -1;
    if (n < 5 && p[0] == 0) return -1;
    return 0;
}

sockaddr_in MediaDest(uint16_t port) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = S.uiServerAddr;
    to.sin_port = htons(port);
    return to;
}

void FillRtpHeader(uint8_t* p, int marker, int key, uint8_t pt, uint16_t seq, uint32_t timestamp,
                   uint32_t ssrc) {
    p[0] = static_cast<uint8_t>(0x80 | (key ? 1 : 0));
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    PutBe16(p + 2, seq);
    PutBe32(p + 4, timestamp);
    PutBe32(p + 8, ssrc);
}

// One media datagram. Never waits: a full send buffer (a receiver gone from the network)
// loses the datagram instead of holding the encoder or capture thread, which a stop joins.
ssize_t SendMedia(int fd, const void* pkt, size_t len, uint16_t port) {
    sockaddr_in to = MediaDest(port);
    return sendto(fd, pkt, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                  sizeof to);
}

bool SendVideo(const uint8_t* pkt, int len, const char* func) {
    ssize_t n = SendMedia(S.iVideoSocket, pkt, static_cast<size_t>(len), S.usVideoPort);
    if (n != len) {
        TRACE_IN(func, "send video stream to server failed, errno:%d.\n", errno);
        return false;
    }
    S.usVideoSeq = static_cast<uint16_t>(S.usVideoSeq + 1);
    return true;
}

void FillRtpPakcet(const uint8_t* unit, int32_t n, int marker, int key, uint32_t timestamp) {
    uint8_t pkt[1500];
    FillRtpHeader(pkt, marker, key, 96, S.usVideoSeq, timestamp, S.uiVideoSsrc);
    memcpy(pkt + kRtpHeaderLen, unit, static_cast<size_t>(n));
    SendVideo(pkt, n + kRtpHeaderLen, __func__);
}

void FillRtpPakcet_Ex(const uint8_t* unit, int32_t n, int marker, int key, uint32_t timestamp) {
    if (n <= 0) return;
    uint8_t pkt[1500];
    const uint8_t indicator = static_cast<uint8_t>((unit[0] & 0x60) | 28);
    const uint8_t type = static_cast<uint8_t>(unit[0] & 0x1F);
    int32_t sent = 0;
    while (sent < n) {
        int32_t remain = n - sent;
        bool first = sent == 0;
        bool last = remain <= kMaxFragment;
        int32_t m = last ? remain : kMaxFragment;
        FillRtpHeader(pkt, marker && last, key, 96, S.usVideoSeq, timestamp, S.uiVideoSsrc);
        pkt[12] = indicator;
        pkt[13] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        // the unit is cut as it is: its header byte is the first payload byte
        memcpy(pkt + 14, unit + sent, static_cast<size_t>(m));
        if (!SendVideo(pkt, m + 14, __func__)) return;
        sent += m;
    }
}

}  // namespace

// ---- accessors ----

int CorvelinGetVideoCastState() { return S.iVideoCasting; }
int CorvelinGetAudioCastState() { return S.iAudioCasting; }
int CorvelinGetViewScale() { return S.iScaleType; }
int CorvelinGetEncMode() { return S.iRCType; }
int CorvelinStartAudioCast() { return StartAudioCast(); }
int CorvelinStopAudioCast() { return StopAudioCast(); }
int CorvelinSingleScreen() { return SingleScreen(); }

void OnTcpConnected(TcpSocket* sock) { sock->lastActive = GetCurSeconds(); }

void updataAudioDeviceInfo() {
    Lock a(S.audioMutex);
    LoadAudioDeviceLocked(__func__);
}

int ParseServerIp(const char* text, uint32_t* addr) {
    if (!text || !addr) return -1;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return -1;
            ++p;
        }
        int digits = 0;
        unsigned num = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return -1;
            num = num * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || num > 255) return -1;
        value = (value << 8) | num;
    }
    if (*p != '\0') return -1;
    *addr = htonl(value);
    return 0;
}

// ---- control messages ----

namespace {

int SendMsgToServer(int id, ChannelHeld) {
    uint8_t b = static_cast<uint8_t>(id & 0xFF);
    if (TcpSocketSendData(&S.stClientSocket, &b, 1) != 0) {
        TRACE("TcpSocketSendData failed.\n");
        return -1;
    }
    return 0;
}

int SendHostInfoMsg(ChannelHeld) {
    const char* login = nullptr;
    std::vector<char> pwbuf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, pwbuf.data(), pwbuf.size(), &found) == 0 && found &&
        found->pw_name && strlen(found->pw_name) < HOSTINFO_LOGIN_MAX) {
        login = found->pw_name;
        TracePlain("login account\xEF\xBC\x9A%s\n", login);
    }
    char name[HOSTINFO_NAME_LEN];
    MakeHostInfoName(name, login);
    int32_t w = 0, h = 0;
    CalcEncodeSize(S.iResolution, S.iScaleType, S.iScreenWidth, S.iScreenHeight, &w, &h);
    TRACE("host information width:%d height:%d\n", w, h);
    uint8_t msg[HOSTINFO_MSG_LEN];
    BuildHostInfoMsg(msg, w, h, name, S.szPinCode);
    if (TcpSocketSendData(&S.stClientSocket, msg, sizeof msg) != 0) {
        TRACE("TcpSocketSendData failed.\n");
    }
    return 0;
}

}  // namespace

int SendMsgToServer(int id) {
    ChannelLock c;
    return SendMsgToServer(id, ChannelHeld());
}

int SendHostInfoMsg() {
    ChannelLock c;
    return SendHostInfoMsg(ChannelHeld());
}

using SteadyClock = std::chrono::steady_clock;

// Waits until the descriptor is ready; 1 ready, 0 the deadline passed, -1 error.
static int WaitFd(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          SteadyClock::now());
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (p.revents & (POLLNVAL)) return -1;
        return 1;
    }
}

static bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Sends all `len` bytes within timeoutMs, each send after a wait for writability; 5
// would-block errors at most. 1 sent, 0 timed out, -1 error (`exhausted` traced when the 5
// are used up). One budget for all the waits: a peer that takes the bytes one at a time
// cannot hold the caller longer.
static int SendTimed(int fd, const uint8_t* p, int len, int timeoutMs, const char* exhausted) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    int attempts = 5;
    int sent = 0;
    while (sent < len) {
        int w = WaitFd(fd, POLLOUT, deadline);
        if (w <= 0) return w;
        ssize_t n = send(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<int>(n);
        } else if (!WouldBlock()) {
            return -1;
        } else if (--attempts == 0) {
            TracePlain("%s", exhausted);
            return -1;
        }
    }
    return 1;
}

// Receives `len` bytes within timeoutMs, the first `cap` of them into `out` and the rest into
// nothing; waits and would-block errors as SendTimed. 1 received, 0 timed out or the peer
// closed, -1 error.
static int RecvTimed(int fd, uint8_t* out, uint32_t len, uint32_t cap, int timeoutMs,
                     const char* exhausted) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t scratch[CTRL_MSG_MAX_LEN];
    int attempts = 5;
    uint32_t have = 0;
    while (have < len) {
        int w = WaitFd(fd, POLLIN, deadline);
        if (w <= 0) return w;
        uint8_t* dst = have < cap ? out + have : scratch;
        uint32_t want = have < cap ? std::min(len, cap) - have
                                   : std::min<uint32_t>(len - have, sizeof scratch);
        ssize_t n = recv(fd, dst, want, 0);
        if (n > 0) {
            have += static_cast<uint32_t>(n);
        } else if (n == 0) {
            return 0;
        } else if (!WouldBlock()) {
            return -1;
        } else if (--attempts == 0) {
            TracePlain("%s", exhausted);
            return -1;
        }
    }
    return 1;
}

int zq_tcp_write(int fd, const void* data, int length, int timeoutMs) {
    uint8_t word[4];
    PutBe32(word, static_cast<uint32_t>(length));
    int r = SendTimed(fd, word, 4, timeoutMs, "zq_tcp_write err\n");
    if (r <= 0) return r;
    if (length <= 0) return length;
    r = SendTimed(fd, static_cast<const uint8_t*>(data), length, timeoutMs,
                  "zq_tcp_write1 err\n");
    return r <= 0 ? r : length;
}

int zq_tcp_read(int fd, void* buffer, int capacity, int timeoutMs) {
    uint8_t word[4];
    int r = RecvTimed(fd, word, 4, 4, timeoutMs, "zq_tcp_read err\n");
    if (r <= 0) return r;
    uint32_t len = GetBe32(word);
    if (len == 0) return 0;
    if (len > CTRL_MSG_MAX_LEN) return -1;
    TracePlain("zq_tcp_read recv_len %d\n", static_cast<int>(len));
    // bytes beyond the caller's capacity are read and dropped
    uint32_t cap = capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
    r = RecvTimed(fd, static_cast<uint8_t*>(buffer), len, cap, timeoutMs, "zq_tcp_read1 err\n");
    return r <= 0 ? r : static_cast<int>(len);
}

int SendGreeting2Srv(int fd) {
    uint8_t req[GREETING_MSG_LEN];
    BuildGreetingMsg(req, S.szGreetingText);
    GreetingReplyInfo info;
    // a receiver that never answers with the reply, or answers slowly, must not hold the
    // start (the GUI thread and channelMutex) for long: one budget for the whole exchange
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kGreetingBudgetMs);
    auto waitMs = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          SteadyClock::now());
        return static_cast<int>(std::min<int64_t>(1000, left.count()));
    };
    for (int i = 0;; ++i) {
        if (i == kMaxGreetingExchanges) return -1;
        int ms = waitMs();
        if (ms <= 0 || zq_tcp_write(fd, req, sizeof req, ms) != GREETING_MSG_LEN) return -1;
        uint8_t reply[GREETING_REPLY_LEN] = {0};
        ms = waitMs();
        if (ms <= 0 || zq_tcp_read(fd, reply, sizeof reply, ms) <= 0) return -1;
        if (ParseGreetingReply(reply, &info) == 0) break;
    }
    S.usVideoPort = info.usVideoPort;
    S.usAudioPort = AUDIO_SERVER_PORT;
    S.iFecEnable = info.iFecEnable;
    S.iSrvType = info.iSrvType;
    TRACE("SendGreeting2Srv fec %d,udp video port %d,srv_type %d\n", info.iFecEnable,
          info.usVideoPort, info.iSrvType);
    return 0;
}

int createUdpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE("create socket failed\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        close(fd);
        TRACE("======set socket reuseaddr\n");
        return -1;
    }
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        TRACE("bind socket failed.\n");
        close(fd);
        return -1;
    }
    return fd;
}

int CloseAllSockets() {
    ChannelLock c;
    if (S.stClientSocket.iSocket_ > 0) {
        // unread bytes (a keep-alive) would turn the close into a reset that can cost the
        // receiver the stop messages still on their way
        uint8_t scratch[4096];
        for (int i = 0; i < 16; ++i) {
            if (recv(S.stClientSocket.iSocket_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
        }
        CloseTcpSocket(&S.stClientSocket);
        S.uiConnGen++;
        S.iConnected = 0;
    }
    int v = S.iVideoSocket;
    if (v > 0) {
        S.iVideoSocket = -1;
        close(v);
    }
    int a = S.iAudioSocket;
    if (a > 0) {
        S.iAudioSocket = -1;
        close(a);
    }
    return 0;
}

void SelectTcpSocketOnce() {
    fd_set rs, ws, es;
    int fd;
    uint32_t gen;
    bool buffered = false;
    bool requests = false;  // gathered requests wait to be carried out after this pass's wait
    LetWaitersIn();
    {
        Lock c(S.channelMutex);
        fd = S.stClientSocket.iSocket_;
        gen = S.uiConnGen;
        if (fd > 0) {
            GetTcpSocketFdSets(&rs, &ws, &es);
            buffered = TcpSocketHasMessage(&S.stClientSocket) != 0;
            requests = g_pending.order != 0;
        } else {
            FD_ZERO(&rs);
            FD_ZERO(&ws);
            FD_ZERO(&es);
        }
    }
    // messages left by the last hold are handled at once; the socket is only looked at
    timeval tv;
    tv.tv_sec = fd > 0 && !buffered ? 1 : 0;
    tv.tv_usec = fd > 0 ? 0 : 200000;
    int n = select(fd > 0 ? fd + 1 : 1, &rs, &ws, &es, &tv);
    if (fd <= 0 || (n <= 0 && !buffered && !requests)) return;
    LetWaitersIn();
    Lock c(S.channelMutex);
    // the connection may have been closed or replaced during the wait
    if (S.stClientSocket.iSocket_ != fd || S.uiConnGen != gen) return;
    BeginHold();
    if (!ParseBuffered()) FD_ZERO(&rs);  // the budget is spent: reads wait, writes go on
    if (n > 0 && S.stClientSocket.iSocket_ == fd && S.uiConnGen == gen)
        DispatchTcpSocketEvents(&S.stClientSocket, &rs, &ws, &es);
    RunPendingRequestsWhenDue();
}

// ---- starting and stopping ----

int StartNewCast(const char* ip, const char* name) {
    ChannelLock c;
    StopAllCastImpl(true);
    S.iPinFresh = 0;
    SleepMs(10);
    CloseAllSockets();
    SleepMs(10);
    if (!ip || !name) {
        TRACE("parameter is illegal\n");
        return -1;
    }
    {
        Lock v(S.videoMutex);
        if (S.iVideoCasting == 1) {
            TRACE("video is sharing\n");
            return -1;
        }
    }
    if (ConnectToServer(ip, name) != 0) {
        TRACE("connect to server failed\n");
        return ERR_CONNECT_FAILED;
    }
    CompleteConnectOnce();
    ReadScreenSize(__func__);
    SendHostInfoMsg();
    bool started = false;
    {
        Lock v(S.videoMutex);
        if (S.pVidRecord) {
            TRACE("video recorder already started\n");
        } else {
            TRACE("start video cast\n");
            SendMsgToServer(EN_MSG_VSTART_SHARE, ChannelHeld());
            started = StartRecorderLocked(__func__);
            if (started) S.iVideoCasting = 1;
        }
    }
    if (!started) {
        // no video: undo the session rather than leave a connection that carries nothing
        SendMsgToServer(EN_MSG_VSTOP_SHARE);
        SleepMs(10);
        CloseAllSockets();
        return -1;
    }
    updataAudioDeviceInfo();
    {
        Lock a(S.audioMutex);
        if (!S.pAudCapture && S.pszAudioDevice) StartCaptureLocked(__func__);
    }
    return 0;
}

int StopAllCast() {
    StopAllCastImpl(false);
    return 0;
}

int CorvelinStopCast() {
    ChannelLock c;
    StopAllCast();
    SleepMs(10);
    CloseAllSockets();
    return 0;
}

int StopAudioCast() {
    ChannelLock c;
    if (!VideoCastingElseTrace(__func__)) return -1;
    Lock a(S.audioMutex);
    if (S.iAudioCasting != 1) {
        TRACE("audio is not casting!\n");
        return -1;
    }
    if (!S.pAudCapture) {
        TRACE("audio capture is not opened!\n");
        return -1;
    }
    TRACE("stop audio cast\n");
    StopCaptureLocked(true);
    return 0;
}

int StartAudioCast() {
    ChannelLock c;
    if (!VideoCastingElseTrace(__func__)) return -1;
    {
        // sound that runs already costs no question to the sound server (a receiver may ask
        // for it over and over)
        Lock a(S.audioMutex);
        if (S.iAudioCasting == 1) {
            TRACE("audio is already casting!\n");
            return -1;
        }
        if (S.pAudCapture) {
            TRACE("audio capture is already opened!\n");
            return -1;
        }
    }
    updataAudioDeviceInfo();
    Lock a(S.audioMutex);
    if (!S.pszAudioDevice) {
        TRACE("pulse audio device name is null!\n");
        return -1;
    }
    return StartCaptureLocked(__func__);
}

int SingleScreen() {
    ChannelLock c;
    if (S.iVideoCasting == 0) {
        TRACE("video is not casting\n");
        return -1;
    }
    int r = SendMsgToServer(EN_MSG_FULL_SCREEN);
    if (r != 0) TRACE("send single screen message to server failed\n");
    StartAudioCast();
    return r;
}

int CorvelinSetPinCode(const char* code) {
    if (!code) return -1;
    ChannelLock c;
    CopyPaddedField(S.szPinCode, sizeof S.szPinCode, code);
    S.iPinFresh = 1;
    return 0;
}

static void restartVidEncode() {
    bool failed = false;
    bool audio = false;
    {
        Lock v(S.videoMutex);
        if (S.iVideoCasting != 1 || !S.pVidRecord) return;
        VidRecord_Stop(S.pVidRecord);
        VidRecord_Destroy(S.pVidRecord);
        S.pVidRecord = nullptr;
        SleepMs(10);
        ReadScreenSize(__func__);
        SendHostInfoMsg(ChannelHeld());
        failed = !StartRecorderLocked(__func__);
        // without a recorder the cast no longer runs: the flag says so
        if (failed) {
            S.iVideoCasting = 0;
            S.iWaitSps = 1;
        }
    }
    if (!failed) return;
    // the receiver would keep a frozen picture and the window a cast that no longer runs:
    // undo it as a start whose video failed, and tell the window from the connection thread
    {
        Lock a(S.audioMutex);
        audio = StopCaptureLocked(S.iAudioCasting == 1);
    }
    SendMsgToServer(EN_MSG_VSTOP_SHARE, ChannelHeld());
    SleepMs(10);
    CloseAllSockets();
    S.iStopNotice = kNoticeCastStopped | (audio ? kNoticeAudioStopped : 0);
    S.uiStopNoticeGen = S.uiConnGen;
}

void CorvelinSetViewScale(int scaleType) {
    ChannelLock c;
    TracePlain("CorvelinSetViewScale old scale type:%d new scale type:%d\n", S.iScaleType.load(),
               scaleType);
    if (scaleType == S.iScaleType) return;
    S.iScaleType = scaleType;
    SaveScaleTypeToFile(scaleType);
    restartVidEncode();
}

void CorvelinSetEncMode(int mode) {
    ChannelLock c;
    if (mode < EN_RC_CRF || mode > EN_RC_CQP || mode == S.iRCType) return;
    S.iRCType = mode;
    S.iRCValue = RcValueOf(mode);
    SaveEncRcModeToFile(mode);
    SendHostInfoMsg();
    Lock v(S.videoMutex);
    ResetRecorderLocked(__func__);
}

// ---- receiver messages ----

namespace {

// The trace of a reset speaks for the handler, wherever its steps run.
const char kResetTag[] = "dealEncoderResetMsg";

bool ResolutionValid(const EncoderResetFields& f) {
    return f.iResolution >= EN_RES_2160P && f.iResolution <= EN_RES_480P;
}
bool RcTypeValid(const EncoderResetFields& f) {
    return f.iRCType >= EN_RC_CRF && f.iRCType <= EN_RC_CQP;
}
// a rate-control value of zero or below would make the encoder fail
bool RcValueValid(const EncoderResetFields& f) { return f.iRCValue > 0; }

// Reads a reset, traces its fields as received and clamps the frame rate; false for one that
// must change nothing.
bool ReadEncoderReset(const uint8_t* msg, uint32_t len, EncoderResetFields* f) {
    if (!msg || ParseEncoderResetMsg(msg, len, f) != 0) {
        TRACE_IN(kResetTag, "encode parameter error!\n");
        return false;
    }
    TRACE_IN(kResetTag, "iResolution:%d iFrameRate:%d iGop:%d iRCType:%d iRCValue:%d\n",
             f->iResolution, f->iFrameRate, f->iGop, f->iRCType, f->iRCValue);
    bool bad = false;
    if (!ResolutionValid(*f)) {
        TRACE_IN(kResetTag, "encode parameter error!\n");
        bad = true;
    }
    if (!RcTypeValid(*f)) {
        TRACE_IN(kResetTag, "encode parameter error!\n");
        bad = true;
    }
    if (!RcValueValid(*f)) {
        TRACE_IN(kResetTag, "encode parameter error!\n");
        bad = true;
    }
    if (f->iFrameRate < 5) f->iFrameRate = 5;
    if (f->iFrameRate > 30) f->iFrameRate = 30;
    return !bad;
}

// Makes checked settings the encoder's (caller holds channelMutex).
void ApplyEncoderReset(const EncoderResetFields& f) {
    if (f.iResolution == S.iResolution && f.iFrameRate == S.iFrameRate && f.iGop == S.iGop &&
        f.iRCType == S.iRCType && f.iRCValue == S.iRCValue) {
        TRACE_IN(kResetTag, "video encoder do not need to reset!\n");
        return;
    }
    TRACE_IN(kResetTag, "reset encoder!\n");
    S.iResolution = f.iResolution;
    S.iRCType = f.iRCType;
    S.iRCValue = f.iRCValue;
    S.iFrameRate = f.iFrameRate;
    S.iGop = f.iGop;
    SendHostInfoMsg(ChannelHeld());
    Lock v(S.videoMutex);
    ResetRecorderLocked(kResetTag);
}

// A valid reset waits as the latest one; the one it replaces is never applied.
void HoldEncoderReset(const uint8_t* msg, uint32_t len) {
    EncoderResetFields f;
    if (!ReadEncoderReset(msg, len, &f)) return;
    if (HoldRequest(kPendingReset))
        TRACE_IN(kResetTag, "a newer encoder reset waits, this one is skipped\n");
    g_pending.reset = f;
}

}  // namespace

// Runs in the connection thread's parse, which holds channelMutex; the requests it gathers are
// carried out at the end of the pass (RunPendingRequestsWhenDue).
void processNetPacket(TcpSocket* sock, const uint8_t* msg, uint32_t len) {
    if (!msg || len == 0 || len > 0x7FFFFFFFu || !sock) {
        TRACE("paramter is illegal!\n");
        if (sock) CountHeldMessage(sock);
        return;
    }
    int id = msg[0];
    if (id == EN_MSG_TICK) {
        dealTickMsg(sock);
        CountHeldMessage(sock);
        return;
    }
    TRACE("receive msg %s\n", GetMsgName(id));
    switch (id) {
        case EN_MSG_VSTOP_SHARE:
            RunPendingRequests();  // what came before the stop happens before it
            dealVStopShareMsg();
            break;
        case EN_MSG_ASTART_SHARE:
        case EN_MSG_ASTOP_SHARE:
            HoldRequest(kPendingAudio);
            g_pending.audioOn = id == EN_MSG_ASTART_SHARE;
            break;
        case EN_MSG_FULL_SCREEN: HoldRequest(kPendingFullScreen); break;
        case EN_MSG_CONNECTION_OVERFLOW:
            RunPendingRequests();
            dealConnectionOverflowMsg();
            break;
        case EN_MSG_ENCODER_RESET: HoldEncoderReset(msg, len); break;
        case EN_MSG_FORCE_IFRAME: break;
        case EN_MSG_NEED_INPUT_CODE:
            HoldRequest(kPendingPin);
            g_pending.pin.assign(msg, msg + len);
            break;
        case EN_MSG_VSTART_SHARE:
        case EN_MSG_NET_RESTART:
        case EN_MSG_SENDER_SETUP:
        case EN_MSG_PPT_CMD:
        case EN_MSG_CAP_NEGOTIATE:
        case EN_MSG_GREETING: break;
        default: TRACE("unknown message: %x\n", id); break;
    }
    CountHeldMessage(sock);
}

int dealEncoderResetMsg(TcpSocket*, const uint8_t* msg, uint32_t len) {
    ChannelLock c;
    EncoderResetFields f;
    if (!ReadEncoderReset(msg, len, &f)) return -1;
    ApplyEncoderReset(f);
    return 0;
}

void OnReceiverLost(TcpSocket*) {
    // runs on whichever thread was sending, with channelMutex held: only mark the connection
    S.uiLinkLostGen = S.uiConnGen;
    S.iLinkLost = 1;
}

// ---- media paths ----

namespace {

// After a (re)start nothing goes out before a sequence parameter set (type 7); false for a
// unit that must wait.
bool PassSpsGate(int type) {
    if (S.iWaitSps != 1) return true;
    if (type != 7) return false;
    S.iWaitSps = 0;
    return true;
}

}  // namespace

void OnEncodedFrame(NalUnit* units, int32_t count) {
    if (!units || count <= 0) return;
    if (S.iFecEnable == 1) {
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* p = units[i].data;
            int32_t n = units[i].size;
            if (!p || n <= 0) continue;
            int sc = StartCodeLen(p, n);
            if (sc < 0) continue;
            int type = p[sc] & 0x1F;
            if (!PassSpsGate(type)) continue;
            FecWriteSample(0, FEC_MEDIA_VIDEO, type == 7 ? 1 : 0, p, n, 0);
        }
        return;
    }
    if (S.iVideoSocket < 0) return;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = units[i].data;
        int32_t n = units[i].size;
        if (!p || n <= 0) continue;
        int sc = StartCodeLen(p, n);
        if (sc < 0) continue;
        p += sc;
        n -= sc;
        int type = p[0] & 0x1F;
        if (!PassSpsGate(type)) continue;
        int key = type == 7 ? 1 : 0;
        int marker = i + 1 >= count ? 1 : 0;
        if (n > kMaxSingleUnit) {
            FillRtpPakcet_Ex(p, n, marker, key, 0);
        } else {
            FillRtpPakcet(p, n, marker, key, 0);
        }
    }
}

void OnFecSliceCallback(int32_t streamIndex, const uint8_t* data, int32_t length) {
    int fd = S.iVideoSocket;
    if (fd < 0) {
        TRACE("OnFecSliceCallback NULL!\n");
        return;
    }
    if (!data || length <= 0 || streamIndex != 0) {
        TRACE("OnFecSliceCallback paramter is illegal!\n");
        return;
    }
    uint16_t port = S.usVideoPort;
    ssize_t n = SendMedia(fd, data, static_cast<size_t>(length), port);
    if (n != length) TRACE("send data to %s %d failed.\n", S.szServerIp, port);
}

int IsSilentChunk(const uint8_t* pcm) {
    for (int i = 0; i < kAudioChunk; ++i) {
        if (pcm[i] != 0) return 0;
    }
    return 1;
}

int CheckSilentChunk(const uint8_t* pcm, int32_t length) {
    return length == kAudioChunk && IsSilentChunk(pcm) ? 1 : 0;
}

void AudCaptureCb(uint8_t* pcm, int32_t length) {
    if (S.iAudioCasting == 0 || !pcm || length != kAudioChunk || CheckSilentChunk(pcm, length)) {
        return;
    }
    uint8_t pkt[kAudioPacket];
    FillRtpHeader(pkt, 1, 0, 97, S.usAudioSeq, 0, S.uiAudioSsrc);
    memcpy(pkt + kRtpHeaderLen, pcm, kAudioChunk);
    ssize_t n = SendMedia(S.iAudioSocket, pkt, sizeof pkt, S.usAudioPort);
    if (n == kAudioPacket) {
        S.usAudioSeq = static_cast<uint16_t>(S.usAudioSeq + 1);
    } else {
        TRACE("send audio stream to server failed, errid;%d.\n", errno);
    }
}

void fec_log_callback(int32_t level, const char* format, ...) {
    // a buffer per call: the library may speak from the GUI thread and the encoder thread
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    TRACE("level:%d fec_log: %s", level, text);
}

// ---- settings file ----

namespace {

// One setting written as key=decimal; 0, or -1 with "write error, <what>:<value>".
int SaveSetting(const char* key, int value, const char* what, const char* func) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    if (AddOrAltConfig(PlorimaxBinPath("plorimax.conf").c_str(), key, text) == -1) {
        TRACE_IN(func, "write error, %s:%d\n", what, value);
        return -1;
    }
    return 0;
}

// The decimal number at the start of a key's value; -1 when there is none.
int ReadSetting(const std::string& path, const char* key, const char* error, const char* func) {
    char value[64] = {0};
    int number = -1;
    if (ReadConfig(path.c_str(), key, value) == -1) {
        TRACE_IN(func, "%s", error);
    } else if (sscanf(value, "%d", &number) != 1) {
        number = -1;
    }
    return number;
}

int GetEncRcModeFromFile(const std::string& path) {
    return ReadSetting(path, "EncMode", "read EncMode error.\n", __func__);
}

int GetScaleTypeFromFile(const std::string& path) {
    return ReadSetting(path, "ViewScale", "read ViewScalee error.\n", __func__);
}

}  // namespace

int SaveEncRcModeToFile(int mode) {
    return SaveSetting("EncMode", mode, "video encode rate controll mode", __func__);
}

int SaveScaleTypeToFile(int scaleType) {
    return SaveSetting("ViewScale", scaleType, "video scale type", __func__);
}

void GetCfgsFromFile() {
    std::string path = PlorimaxBinPath("plorimax.conf");
    if (CreateOwnFile(path.c_str()) == 0) {
        SaveEncRcModeToFile(EN_RC_ABR);
        SaveScaleTypeToFile(EN_SCALE_NATIVE);
    } else if (errno == EEXIST) {
        TRACE("file existed!\n");
        if (!ConfigFileUsable(path.c_str())) return;
    } else {
        TRACE("create file failed\n");
        return;
    }
    int mode = GetEncRcModeFromFile(path);
    int code = GetScaleTypeFromFile(path);
    if (mode < EN_RC_CRF || mode > EN_RC_CQP) mode = EN_RC_ABR;
    if (code < EN_SCALE_NATIVE || code > EN_SCALE_16_9) code = EN_SCALE_NATIVE;
    SaveEncRcModeToFile(mode);
    SaveScaleTypeToFile(code);
    S.iScaleType = code;
    S.iRCType = mode;
    S.iRCValue = RcValueOf(mode);
}

// ---- start-up and shutdown ----

int CorvelinInit(const CorvelinCallbacks* callbacks) {
    // the block holds atomics and locks: reset it field by field instead of memset
    memset(S.szGreetingText, 0, sizeof S.szGreetingText);
    S.stCallbacks = callbacks ? *callbacks : CorvelinCallbacks{};
    S.iTcpThreadStarted = 0;
    S.iQuitThread = 0;
    S.stClientSocket.iSocket_ = 0;
    S.stClientSocket.lastActive = 0;
    S.stClientSocket.lastTick = 0;
    S.stClientSocket.enStatus_ = EN_SS_CONNECTING;
    S.stClientSocket.enType_ = 0;
    S.stClientSocket.uiIp_ = 0;
    S.stClientSocket.usPort_ = 0;
    S.stClientSocket.iRecvLen_ = 0;
    S.stClientSocket.iSendLen_ = 0;
    S.stClientSocket.iBufSize_ = 0;
    S.iConnected = 0;
    S.iLinkLost = 0;
    S.uiLinkLostGen = 0;
    S.uiConnGen = 0;
    memset(S.szServerIp, 0, sizeof S.szServerIp);
    S.uiServerAddr = 0;
    memset(S.szServerName, 0, sizeof S.szServerName);
    S.usServerPort = 0;
    S.usVideoPort = 0;
    S.usAudioPort = 0;
    S.iFecEnable = 0;
    memset(S.szPinCode, 0, sizeof S.szPinCode);
    S.iPinFresh = 0;
    S.iEncoderType = EN_ENC_X264;
    S.iScaleType = EN_SCALE_NATIVE;
    S.pVidRecord = nullptr;
    S.iVideoCasting = 0;
    S.pAudCapture = nullptr;
    S.iAudioCasting = 0;
    S.iPendingClosers = 0;
    S.iCloserArmed = 0;
    S.uiCloserGen = 0;
    S.iStopNotice = 0;
    S.uiStopNoticeGen = 0;
    S.iChannelWaiters = 0;
    g_pending = PendingRequests();

    S.iRCValue = 6144;
    S.iRCType = EN_RC_ABR;
    S.iFrameRate = 30;
    S.iGop = 60;
    S.iResolution = EN_RES_1080P;
    S.iVideoSocket = -1;
    S.iAudioSocket = -1;
    S.iWaitSps = 1;
    S.iSrvType = -1;
    // random() is never seeded otherwise: every run would start with the same SSRCs and
    // sequence numbers.
    unsigned int seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<unsigned int>(time(nullptr)) ^ (static_cast<unsigned int>(getpid()) << 16);
    srandom(seed);
    S.usVideoSeq = static_cast<uint16_t>(random() & 0xFFFF);
    S.uiVideoSsrc = static_cast<uint32_t>(random());
    S.usAudioSeq = static_cast<uint16_t>(random() & 0xFFFF);
    S.uiAudioSsrc = static_cast<uint32_t>(random());
    S.pszAudioDevice = nullptr;

    pthread_mutex_init(&S.videoMutex, nullptr);
    pthread_mutex_init(&S.audioMutex, nullptr);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&S.channelMutex, &attr);
    pthread_mutexattr_destroy(&attr);

    const char* const saved[] = {"plorimax.conf", "hostname.info", nullptr};
    RemoveOwnTempFiles(PlorimaxBinDir().c_str(), saved);
    GetCfgsFromFile();

    {
        Lock a(S.audioMutex);
        LoadAudioDeviceLocked(__func__);
    }

    S.iScreenWidth = 1920;
    S.iScreenHeight = 1080;
    ReadScreenSize(__func__);

    TcpSocketCallbacks cbs;
    cbs.onConnected = OnTcpConnected;
    cbs.onMessage = processNetPacket;
    cbs.onError = OnReceiverLost;
    SetTcpSocketCallbacks(&cbs);

    S.iQuitThread = 0;
    if (pthread_create(&S.tcpThread, nullptr, TcpConnectionThread, nullptr) == 0) {
        S.iTcpThreadStarted = 1;
    } else {
        TRACE("create tcp connection thread failed\n");
    }

    FecCreate(0, FEC_MEDIA_VIDEO, 16, 3);
    FecSetDataUnitCallback(0, OnFecSliceCallback);
    FecSetLogCallback(fec_log_callback);
    return 0;
}

void CorvelinDeinit() {
    {
        ChannelLock c;
        StopAllCast();
        SleepMs(10);
        CloseAllSockets();
    }
    {
        Lock a(S.audioMutex);
        free(S.pszAudioDevice);
        S.pszAudioDevice = nullptr;
    }
    FecDestroy(0);
    S.iQuitThread = 1;
    if (S.iTcpThreadStarted) {
        pthread_join(S.tcpThread, nullptr);
        S.iTcpThreadStarted = 0;
    }
    // a delayed closer still holds a reference to the locks
    while (S.iPendingClosers > 0) SleepMs(2);
    pthread_mutex_destroy(&S.videoMutex);
    pthread_mutex_destroy(&S.audioMutex);
    pthread_mutex_destroy(&S.channelMutex);
}
