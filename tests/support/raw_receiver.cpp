/*
 * Plays the receiving side of a connection on loopback for a test that drives a sender. Start
 * binds a UDP socket and a listening TCP socket, then a background thread accepts one connection,
 * answers its greeting and hands the descriptor over in fd_. The methods that send or close join
 * that thread through Greeted first, so they read fd_ only after the thread has finished with it.
 */
#include "raw_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Corvelin.h"
#include "ctrlmsg.h"

RawReceiver::RawReceiver(int rcvBuf) : rcvBuf_(rcvBuf) {}

RawReceiver::~RawReceiver() {
    // a sender that never came (a test that failed early) must not hold the accept forever
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    Greeted();
    if (fd_ >= 0) close(fd_);
    if (listen_ >= 0) close(listen_);
    if (video_ >= 0) close(video_);
}

bool RawReceiver::Start() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    video_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (video_ < 0 || bind(video_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    // The bind above asked for port 0, so the kernel picked one; it has to be read back to be
    // named in the greeting reply.
    getsockname(video_, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t videoPort = ntohs(a.sin_port);

    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted sockets inherit this size; set after the accept, it would come too late for the TCP
    // handshake.
    if (rcvBuf_ > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvBuf_, sizeof rcvBuf_);
    a.sin_port = htons(CTRL_SERVER_PORT);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0)
        return false;
    thread_ = std::thread([this, videoPort] {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        uint8_t req[64];
        if (zq_tcp_read(fd, req, sizeof req, 3000) == GREETING_MSG_LEN) {
            uint8_t reply[GREETING_REPLY_LEN];
            BuildGreetingReply(reply, videoPort, 1, 0);
            zq_tcp_write(fd, reply, sizeof reply, 1000);
        }
        // Kept even when the greeting did not have the expected length, so the connection stays
        // open until this object closes it.
        fd_ = fd;
    });
    return true;
}

void RawReceiver::Greeted() {
    if (thread_.joinable()) thread_.join();
}

bool RawReceiver::Send(const std::vector<uint8_t>& bytes, int flags) {
    Greeted();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, flags | MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void RawReceiver::CloseItsEnd() {
    Greeted();
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void RawReceiver::Close(bool reset) {
    Greeted();
    if (fd_ < 0) return;
    if (reset) {
        // Linger switched on with zero seconds makes close drop unsent data and send RST instead
        // of FIN.
        linger l = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd_);
    fd_ = -1;
}
