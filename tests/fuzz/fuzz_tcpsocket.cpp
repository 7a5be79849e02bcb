// Arbitrary bytes from the receiver into the control channel's receive path: through a real
// stream socket pair, cut into reads of varying size, they must never crash, never read
// outside the record, and never deliver a message longer than 4092 bytes. The look ahead and
// the parse agree: once the layer has taken everything the peer sent, no whole message is
// held and none counts as waiting.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tcpsocket.h"
#include "trace.h"

namespace {

uint64_t g_sum;

void OnMessage(TcpSocket* sock, const uint8_t* payload, uint32_t len) {
    if (len > 4092 || payload < sock->szRecvBuf_ + 4 ||
        payload + len > sock->szRecvBuf_ + sizeof sock->szRecvBuf_) {
        fprintf(stderr, "bad message: %u bytes at offset %td\n", len, payload - sock->szRecvBuf_);
        abort();
    }
    for (uint32_t i = 0; i < len; ++i) g_sum += payload[i];  // every byte must be readable
}

void Quiet(const char*, void*) {}

}  // namespace

// Only libFuzzer calls this: its runs need no trace lines on standard output (the corpus
// replay keeps them, and its summary line).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        TcpSocketCallbacks cb{nullptr, OnMessage, nullptr};
        SetTcpSocketCallbacks(&cb);
        TraceSetHook(Quiet, nullptr);
        return true;
    }();
    (void)once;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    static TcpSocket sock;
    memset(sock.szRecvBuf_, 0, sizeof sock.szRecvBuf_);
    sock.iSocket_ = sv[0];
    sock.enStatus_ = EN_SS_CONNECTED;
    sock.enType_ = TCP_SOCKET_TYPE_CLIENT;
    sock.iRecvLen_ = 0;
    sock.iSendLen_ = 0;
    sock.iBufSize_ = TCP_SOCKET_BUF_SIZE;
    // The first byte picks the size of the pieces the peer writes (1..256).
    size_t piece = size ? size_t(data[0]) + 1 : 1;
    size_t pos = size ? 1 : 0;
    int rounds = 0;
    while (pos < size && rounds < 100000) {
        size_t n = size - pos < piece ? size - pos : piece;
        ssize_t w = write(sv[1], data + pos, n);
        if (w > 0) pos += size_t(w);
        // read until the layer has taken everything it will take
        for (int i = 0; i < 8; ++i) {
            uint32_t before = sock.iRecvLen_;
            HandleReadEvent(&sock);
            g_sum += static_cast<uint64_t>(TcpSocketHasWaitingMessage(&sock));
            if (sock.enStatus_ != EN_SS_CONNECTED || sock.iRecvLen_ == before) break;
        }
        if (sock.enStatus_ != EN_SS_CONNECTED) break;
        if (sock.iRecvLen_ > TCP_SOCKET_BUF_SIZE) abort();
        int queued = 0;
        if (ioctl(sv[0], FIONREAD, &queued) == 0 && queued == 0 &&
            (TcpSocketHasMessage(&sock) || TcpSocketHasWaitingMessage(&sock))) {
            fprintf(stderr, "a message is left waiting that the parse does not take\n");
            abort();
        }
        ++rounds;
        if (w <= 0 && sock.iRecvLen_ >= TCP_SOCKET_BUF_SIZE) break;  // stuck on an over-long message
    }
    SetSocketEvents(sv[0], 0, 1);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
