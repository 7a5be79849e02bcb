// The control connection to the receiver: a non-blocking TCP client with a bounded connect,
// a receive buffer and a send queue per record, framing as a 4-byte big-endian length plus
// the payload (at most 4092 bytes), and three callbacks (connected, message, hard error).
// Threads: no thread of its own; the caller's threads (GUI, connection thread) call in, and
// the callbacks run on the calling thread. The caller serialises all use of one record (the
// core's channel lock); only the descriptor may be read without it (atomic). The three
// interest sets are guarded by a lock of this module, so they may be copied at any time.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <cstdint>

enum EN_SOCKET_STATUS {
    EN_SS_CONNECTING = 0,
    EN_SS_CONNECTED = 1,
    EN_SS_DISCONNECTED = 3,
    EN_SS_CLOSED = 4,
};

enum {
    TCP_SOCKET_BUF_SIZE = 4096,
    TCP_SOCKET_TYPE_CLIENT = 1,
    TCP_EVENT_READ = 1,
    TCP_EVENT_WRITE = 2,
    TCP_EVENT_EXCEPTION = 4,
};

struct TcpSocket {
    std::atomic<int32_t> iSocket_;  // -1 none; 0 in a record that never connected
    int64_t lastActive;             // GetCurSeconds of the last sign of life
    int64_t lastTick;               // GetCurSeconds of the last keep-alive attempt
    int32_t enStatus_;              // EN_SOCKET_STATUS
    int32_t enType_;                // TCP_SOCKET_TYPE_CLIENT
    uint32_t uiIp_;                 // peer address, host order (information only)
    uint16_t usPort_;               // peer port, host order (information only)
    uint32_t iRecvLen_;             // bytes held in szRecvBuf_
    uint32_t iSendLen_;             // bytes queued in szSendBuf_
    uint32_t iBufSize_;             // capacity of each buffer: TCP_SOCKET_BUF_SIZE
    uint8_t szRecvBuf_[TCP_SOCKET_BUF_SIZE];  // starts at a message boundary
    uint8_t szSendBuf_[TCP_SOCKET_BUF_SIZE];  // framed messages not yet taken by the kernel
};

struct TcpSocketCallbacks {
    void (*onConnected)(TcpSocket* sock);
    // payload points into szRecvBuf_ and is valid only during the call
    void (*onMessage)(TcpSocket* sock, const uint8_t* payload, uint32_t len);
    void (*onError)(TcpSocket* sock);
};

// Copies the table; 0.
int SetTcpSocketCallbacks(const TcpSocketCallbacks* callbacks);

// Connects to ip:port, waiting at most about one second. 0: connected (state still
// EN_SS_CONNECTING until the first write event), -1: failed (descriptor closed).
int CreateTcpClient(const char* ip, uint16_t port, TcpSocket* sock);

// 1 when the descriptor became writable within one second with no pending error, else 0.
int IsSocketConnected(int fd);

// Non-blocking, SO_REUSEADDR, TCP_NODELAY, SO_LINGER off, then all interest on; 0 or -1.
int SetTcpSocketProperty(int fd);

// Frames and queues one message, then sends. 0 when this call handed bytes to the kernel;
// -1 otherwise (a refused message is not queued; a queued one goes out later).
int TcpSocketSendData(TcpSocket* sock, const void* payload, uint32_t len);

// Offers the send queue to the kernel. 0 when bytes were sent, -1 when nothing was.
int TcpSocketSend(TcpSocket* sock);

// Copies the three interest sets (read, write, exception) into the caller's sets.
void GetTcpSocketFdSets(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet);

// Handles the record's events in the result sets of a select() call; 0.
int DispatchTcpSocketEvents(TcpSocket* sock, const fd_set* readSet, const fd_set* writeSet,
                            const fd_set* exceptSet);

// events: TCP_EVENT_READ | TCP_EVENT_WRITE; write first, then read. An exception (urgent
// data) drops the urgent byte first and turns no reading or sending off.
void HandleSocketEvent(TcpSocket* sock, int events, int exception);

void HandleWriteEvent(TcpSocket* sock);

// 0, or -1 for a bad argument or a hard receive error.
int HandleReadEvent(TcpSocket* sock);

// Cuts whole messages from the receive buffer and delivers each through onMessage (an empty
// message with length 0).
void ParseMsg(TcpSocket* sock);

// Called from onMessage: the parse stops after this message and leaves the rest in the
// receive buffer, at a message boundary, for a later ParseMsg.
void TcpSocketPauseParse(TcpSocket* sock);

// 1 when the receive buffer holds a whole message (an empty one is its 4 length bytes alone)
// or a length ParseMsg drops, else 0.
int TcpSocketHasMessage(const TcpSocket* sock);

// Looks ahead at what the receiver has sent, taking nothing from the receive buffer or the
// kernel's queue: 1 when a whole message waits that the parse will hand to onMessage next
// (its length 0 to 4092, all of it arrived), else 0. Nothing waits once the peer has closed
// its end or the connection is in error, and nothing behind a length the parse drops or that
// never fits the buffer.
int TcpSocketHasWaitingMessage(TcpSocket* sock);

// Sets the interest of a descriptor: events TCP_EVENT_*, clearException drops the
// exception bit first. Descriptors outside 0..FD_SETSIZE-1 are ignored.
void SetSocketEvents(int fd, int events, int clearException);

// Shuts down and closes the descriptor: EN_SS_CLOSED, iSocket_ -1. Nothing for fd <= 0.
void CloseTcpSocket(TcpSocket* sock);
