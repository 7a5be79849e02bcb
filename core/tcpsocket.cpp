// Threads: none of its own; the GUI thread (connect, sends) and the connection thread
// (select, dispatch, keep-alive) call in, serialised per record by the core's channel lock.
// Crossing threads: the interest sets and the callback table (guarded by g_mutex here) and
// TcpSocket::iSocket_ (atomic, read before the caller's lock is taken). A parse's pause is
// asked for by its callback on the same thread (thread-local).
#include "tcpsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ctrlmsg.h"
#include "trace.h"

namespace {

std::mutex g_mutex;
fd_set g_readInterest;    // zero-initialised static storage: empty sets
fd_set g_writeInterest;
fd_set g_exceptInterest;
TcpSocketCallbacks g_callbacks;

constexpr uint32_t kMaxSendChunk = 65536;

// The record whose parse an onMessage callback on this thread asked to pause.
thread_local const TcpSocket* t_pausedParse = nullptr;

bool FdFitsSets(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

TcpSocketCallbacks Callbacks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_callbacks;
}

const char* ErrText(int err, char* buf, size_t size) {
    // GNU strerror_r: thread-safe, may return a static string instead of filling buf
    return strerror_r(err, buf, size);
}

// The buffers live inside the record; a damaged iBufSize_ must never reach past them.
uint32_t BufSize(const TcpSocket* sock) {
    const uint32_t cap = TCP_SOCKET_BUF_SIZE;
    return sock->iBufSize_ < cap ? sock->iBufSize_ : cap;
}

// The received bytes in the buffer, never more than it holds.
uint32_t HeldBytes(const TcpSocket* sock) {
    return sock->iRecvLen_ < BufSize(sock) ? sock->iRecvLen_ : BufSize(sock);
}

int64_t MonotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Drops one kind of interest of a descriptor and leaves the others as they are.
void ClearInterest(int fd, fd_set* set) {
    if (!FdFitsSets(fd)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    FD_CLR(fd, set);
}

void CloseUnusedDescriptor(int fd) {
    SetSocketEvents(fd, 0, 1);
    close(fd);
}

}  // namespace

int SetTcpSocketCallbacks(const TcpSocketCallbacks* callbacks) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (callbacks)
        g_callbacks = *callbacks;
    else
        g_callbacks = TcpSocketCallbacks{};
    return 0;
}

void SetSocketEvents(int fd, int events, int clearException) {
    if (!FdFitsSets(fd)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (clearException) FD_CLR(fd, &g_exceptInterest);
    if (events & TCP_EVENT_EXCEPTION) FD_SET(fd, &g_exceptInterest);
    if (events & TCP_EVENT_READ)
        FD_SET(fd, &g_readInterest);
    else
        FD_CLR(fd, &g_readInterest);
    if (events & TCP_EVENT_WRITE)
        FD_SET(fd, &g_writeInterest);
    else
        FD_CLR(fd, &g_writeInterest);
}

void GetTcpSocketFdSets(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (readSet) *readSet = g_readInterest;
    if (writeSet) *writeSet = g_writeInterest;
    if (exceptSet) *exceptSet = g_exceptInterest;
}

int SetTcpSocketProperty(int fd) {
    if (fd <= 0) {
        TRACE("parameter is illegal!\n");
        return -1;
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        TRACE("Don't set non-block socket!\n");
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        TRACE("Don't set reused socket!\n");
        return -1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        TRACE("fail to set tcp_nodelay\n");
        return -1;
    }
    struct linger lg;
    lg.l_onoff = 0;
    lg.l_linger = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        TRACE("Don't set SO_LINGER!\n");
        return -1;
    }
    SetSocketEvents(fd, TCP_EVENT_READ | TCP_EVENT_WRITE | TCP_EVENT_EXCEPTION, 0);
    return 0;
}

int IsSocketConnected(int fd) {
    if (FdFitsSets(fd)) {
        fd_set writeSet;
        // A signal must not cut the one-second wait short: wait again for what is left.
        const int64_t deadline = MonotonicMicros() + 1000000;
        int ret;
        for (;;) {
            FD_ZERO(&writeSet);
            FD_SET(fd, &writeSet);
            int64_t left = deadline - MonotonicMicros();
            if (left < 0) left = 0;
            struct timeval tv;
            tv.tv_sec = static_cast<time_t>(left / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
            ret = select(fd + 1, nullptr, &writeSet, nullptr, &tv);
            if (ret >= 0 || errno != EINTR) break;
        }
        if (ret > 0 && FD_ISSET(fd, &writeSet)) {
            TRACE("write event.\n");
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) return 1;
            TRACE("getsockopt failed, iSocket:%d iRet:%d\n", fd, err);
            return 0;
        }
    }
    TRACE("not write event.\n");
    return 0;
}

int CreateTcpClient(const char* ip, uint16_t port, TcpSocket* sock) {
    if (!ip) {
        TRACE("Remote ip is 0!");
        return -1;
    }
    if (!sock) {
        TRACE("paramter is illegal!\n");
        return -1;
    }
    // close-on-exec: no program started from this process may hold the connection open
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE("create socket failed0\n!\n");
        return -1;
    }
    TRACE("create client socket %d\n", fd);
    if (!FdFitsSets(fd)) {
        // select() cannot watch it; an fd_set bit there would write past the set
        TRACE("socket %d is beyond the select() limit %d, connection refused!\n", fd,
              FD_SETSIZE);
        close(fd);
        return -1;
    }
    if (SetTcpSocketProperty(fd) != 0) {
        TRACE("The Call of SetSocketProperty is failed!\n");
        close(fd);
        return -1;
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    char errBuf[128];
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        TRACE("The Call of bind is failed : %s\n", ErrText(errno, errBuf, sizeof errBuf));
        CloseUnusedDescriptor(fd);
        return -1;
    }

    in_addr_t addr = inet_addr(ip);
    sock->iSocket_ = -1;
    sock->enStatus_ = EN_SS_CONNECTING;
    sock->enType_ = TCP_SOCKET_TYPE_CLIENT;
    sock->uiIp_ = ntohl(addr);
    sock->usPort_ = port;
    sock->iRecvLen_ = 0;
    sock->iSendLen_ = 0;
    sock->iBufSize_ = TCP_SOCKET_BUF_SIZE;
    memset(sock->szRecvBuf_, 0, sizeof sock->szRecvBuf_);
    memset(sock->szSendBuf_, 0, sizeof sock->szSendBuf_);

    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = addr;
    peer.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) == 0) {
        TRACE("The call of connect is successed! : ipaddr = %s port = %d\n", ip, port);
        sock->iSocket_ = fd;
        sock->lastActive = 0;
        return 0;
    }
    int err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
        TRACE("The call of connect is failed! : ipaddr = %s port = %d errno = %d,%s\n", ip, port,
              err, ErrText(err, errBuf, sizeof errBuf));
        if (IsSocketConnected(fd) == 1) {
            sock->iSocket_ = fd;
            sock->lastActive = 0;
            return 0;
        }
    } else {
        TRACE("The call of connect is failed! : errno = %d,%s ipaddr = %s port = %d\n", err,
              ErrText(err, errBuf, sizeof errBuf), ip, port);
    }
    sock->enStatus_ = EN_SS_DISCONNECTED;
    CloseUnusedDescriptor(fd);
    return -1;
}

int TcpSocketSend(TcpSocket* sock) {
    if (!sock) {
        TRACE("parameter is illegal!\n");
        return -1;
    }
    int fd = sock->iSocket_;
    if (sock->enStatus_ != EN_SS_CONNECTED || fd <= 0) {
        TRACE("The socket is not exist : iStatus_ = %d iSocket_ = %d.\n", sock->enStatus_, fd);
        return -1;
    }
    uint32_t queued = sock->iSendLen_ < BufSize(sock) ? sock->iSendLen_ : BufSize(sock);
    if (queued == 0) {
        SetSocketEvents(fd, TCP_EVENT_READ, 0);
        return -1;
    }
    size_t chunk = queued < kMaxSendChunk ? queued : kMaxSendChunk;
    // MSG_NOSIGNAL: a connection reset by the receiver is an error result, never SIGPIPE
    ssize_t sent = send(fd, sock->szSendBuf_, chunk, MSG_NOSIGNAL);
    if (sent < 0) {
        int err = errno;
        char errBuf[128];
        TRACE("send data fail : lSocket = %d %s!\n", fd, ErrText(err, errBuf, sizeof errBuf));
        SetSocketEvents(fd, TCP_EVENT_READ | TCP_EVENT_WRITE, 0);
        // an interrupted send is retried at the next write event like a full kernel buffer
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            TcpSocketCallbacks cb = Callbacks();
            if (cb.onError) cb.onError(sock);
        }
        return -1;
    }
    uint32_t rest = queued - static_cast<uint32_t>(sent);
    if (rest > 0) memmove(sock->szSendBuf_, sock->szSendBuf_ + sent, rest);
    sock->iSendLen_ = rest;
    SetSocketEvents(fd, rest == 0 ? TCP_EVENT_READ : TCP_EVENT_READ | TCP_EVENT_WRITE, 0);
    return 0;
}

int TcpSocketSendData(TcpSocket* sock, const void* payload, uint32_t len) {
    if (!payload || len == 0 || !sock) {
        TRACE("parameter is illegal!\n");
        return -1;
    }
    uint64_t need = uint64_t(sock->iSendLen_) + len + 4;
    if (need > BufSize(sock)) return -1;
    uint8_t* at = sock->szSendBuf_ + sock->iSendLen_;
    at[0] = static_cast<uint8_t>(len >> 24);
    at[1] = static_cast<uint8_t>(len >> 16);
    at[2] = static_cast<uint8_t>(len >> 8);
    at[3] = static_cast<uint8_t>(len);
    memcpy(at + 4, payload, len);
    sock->iSendLen_ += len + 4;
    return TcpSocketSend(sock) == 0 ? 0 : -1;
}

void HandleWriteEvent(TcpSocket* sock) {
    if (!sock) {
        TRACE("parameter is illegal!\n");
        return;
    }
    if (sock->enStatus_ == EN_SS_CONNECTED) {
        TcpSocketSend(sock);
    } else if (sock->enStatus_ == EN_SS_CONNECTING) {
        sock->enStatus_ = EN_SS_CONNECTED;
        TcpSocketCallbacks cb = Callbacks();
        if (cb.onConnected) cb.onConnected(sock);
    } else {
        SetSocketEvents(sock->iSocket_, 0, 1);
    }
}

void ParseMsg(TcpSocket* sock) {
    if (!sock) {
        TRACE("parameter is illegal!\n");
        return;
    }
    TcpSocketCallbacks cb = Callbacks();
    uint8_t* buf = sock->szRecvBuf_;
    t_pausedParse = nullptr;
    if (sock->iRecvLen_ > BufSize(sock)) sock->iRecvLen_ = BufSize(sock);
    // 4 bytes make a whole empty message: it is handed on like any other, never left waiting
    while (sock->iRecvLen_ >= 4) {
        int32_t msgLen = static_cast<int32_t>(GetBe32(buf));
        if (msgLen < 0) {
            TRACE("data length %d less than 0, clear it.\n", msgLen);
            sock->iRecvLen_ = 0;
            return;
        }
        if (uint32_t(msgLen) > sock->iRecvLen_ - 4) {
            TRACE("The length of Msg exceed DataLen!iMsgLen:%d, iDataLen:%d\n", msgLen,
                  static_cast<int>(sock->iRecvLen_));
            return;
        }
        if (cb.onMessage) cb.onMessage(sock, buf + 4, static_cast<uint32_t>(msgLen));
        // a handler that re-prepared the record (a new connect) leaves nothing of this read
        if (sock->iRecvLen_ < static_cast<uint32_t>(msgLen) + 4) return;
        sock->iRecvLen_ -= static_cast<uint32_t>(msgLen) + 4;
        if (sock->iRecvLen_ == 0) return;
        memmove(buf, buf + msgLen + 4, sock->iRecvLen_);
        if (t_pausedParse == sock) {
            t_pausedParse = nullptr;
            return;
        }
    }
}

void TcpSocketPauseParse(TcpSocket* sock) { t_pausedParse = sock; }

int TcpSocketHasMessage(const TcpSocket* sock) {
    if (!sock) return 0;
    uint32_t held = HeldBytes(sock);
    if (held < 4) return 0;
    const uint8_t* buf = sock->szRecvBuf_;
    int32_t msgLen = static_cast<int32_t>(GetBe32(buf));
    return msgLen < 0 || uint32_t(msgLen) <= held - 4 ? 1 : 0;
}

namespace {

// True while the connection can still bring messages: neither closed by the peer (whatever it
// sent before is what a gone receiver left behind) nor in error.
bool StreamOpen(const TcpSocket* sock) {
    int fd = sock->iSocket_;
    if (fd <= 0 || sock->enStatus_ != EN_SS_CONNECTED) return false;
    pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

int TcpSocketHasWaitingMessage(TcpSocket* sock) {
    if (!sock || !StreamOpen(sock)) return 0;
    const uint32_t size = BufSize(sock);
    const uint8_t* p = sock->szRecvBuf_;
    size_t n = HeldBytes(sock);
    std::vector<uint8_t> scratch;
    if (n < 4 || GetBe32(p) > n - 4) {
        // a part at most: the kernel's queue may hold the rest
        int queued = 0;
        if (ioctl(sock->iSocket_, FIONREAD, &queued) != 0 || queued <= 0) return 0;
        size_t want = std::min(static_cast<size_t>(queued), static_cast<size_t>(size));
        scratch.assign(p, p + n);
        scratch.resize(n + want);
        ssize_t got = recv(sock->iSocket_, scratch.data() + n, want, MSG_PEEK | MSG_DONTWAIT);
        n += static_cast<size_t>(got > 0 ? got : 0);
        p = scratch.data();
    }
    if (n < 4) return 0;
    // the lengths the parse takes: 0 up to what the buffer holds
    int32_t msgLen = static_cast<int32_t>(GetBe32(p));
    return msgLen >= 0 && uint32_t(msgLen) <= size - 4 && uint32_t(msgLen) <= n - 4 ? 1 : 0;
}

namespace {

// The receiver's urgent byte means nothing to the protocol: it is taken out of band and
// dropped, so that it is reported no more and reading goes on past it. Should it not be
// there to take, only the exception interest goes (kept, it would wake every select() at
// once); reading and sending go on either way.
void DropUrgentByte(TcpSocket* sock) {
    int fd = sock->iSocket_;
    if (fd <= 0) return;
    uint8_t urgent;
    if (recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1) {
        TRACE("urgent byte %d dropped\n", urgent);
        return;
    }
    ClearInterest(fd, &g_exceptInterest);
}

}  // namespace

int HandleReadEvent(TcpSocket* sock) {
    if (!sock) {
        TRACE("parameter is illegal!\n");
        return -1;
    }
    int fd = sock->iSocket_;
    switch (sock->enStatus_) {
        case EN_SS_CONNECTING:
            sock->enStatus_ = EN_SS_DISCONNECTED;
            return 0;
        case EN_SS_DISCONNECTED:
            TRACE("socket closed!\n");
            return 0;
        case EN_SS_CLOSED:
            TRACE("EN_SS_CLOSED!\n");
            return 0;
        case EN_SS_CONNECTED:
            break;
        default:
            TRACE("Socket status is not good! enStatus_ = %d enType_ = %d iSocket_ = %d\n",
                  sock->enStatus_, sock->enType_, fd);
            return 0;
    }
    uint32_t size = BufSize(sock);
    if (sock->iRecvLen_ >= size) {
        TRACE("the buffer is not enough!\n");
        // Only a message longer than the buffer can leave it full, and it never completes:
        // stop watching for reads so select() does not spin until the receiver timeout.
        ClearInterest(fd, &g_readInterest);
        return 0;
    }
    ssize_t got = recv(fd, sock->szRecvBuf_ + sock->iRecvLen_, size - sock->iRecvLen_, 0);
    if (got > 0) {
        sock->iRecvLen_ += static_cast<uint32_t>(got);
        ParseMsg(sock);
        return 0;
    }
    if (got == 0) {
        sock->enStatus_ = EN_SS_DISCONNECTED;
        SetSocketEvents(fd, 0, 1);
        TRACE("peer close socket!\n");
        return 0;
    }
    int err = errno;
    TRACE("read data error, errno:%d!\n", err);
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        // nothing to act on: reading goes on, and so does a queue that waits to go out
        SetSocketEvents(fd, TCP_EVENT_READ | (sock->iSendLen_ ? TCP_EVENT_WRITE : 0), 0);
        return 0;
    }
    SetSocketEvents(fd, 0, 1);
    TcpSocketCallbacks cb = Callbacks();
    if (cb.onError) cb.onError(sock);
    return -1;
}

void HandleSocketEvent(TcpSocket* sock, int events, int exception) {
    if (!sock) return;
    if (exception) DropUrgentByte(sock);
    if (events & TCP_EVENT_WRITE) HandleWriteEvent(sock);
    if (events & TCP_EVENT_READ) HandleReadEvent(sock);
}

int DispatchTcpSocketEvents(TcpSocket* sock, const fd_set* readSet, const fd_set* writeSet,
                            const fd_set* exceptSet) {
    if (!sock) return 0;
    int fd = sock->iSocket_;
    if (!FdFitsSets(fd)) return 0;
    int events = 0;
    if (readSet && FD_ISSET(fd, readSet)) events |= TCP_EVENT_READ;
    if (writeSet && FD_ISSET(fd, writeSet)) events |= TCP_EVENT_WRITE;
    int exception = exceptSet && FD_ISSET(fd, exceptSet) ? 1 : 0;
    if (events || exception) HandleSocketEvent(sock, events, exception);
    return 0;
}

void CloseTcpSocket(TcpSocket* sock) {
    if (!sock) return;
    int fd = sock->iSocket_;
    if (fd <= 0) return;
    SetSocketEvents(fd, 0, 1);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    sock->iSocket_ = -1;
    sock->enStatus_ = EN_SS_CLOSED;
}
