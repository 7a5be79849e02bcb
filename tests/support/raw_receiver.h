// A receiver that answers the sender's greeting and never reads again: the caller writes its
// bytes as it likes (framed or not, urgent ones too) and ends the connection as it likes. For
// a sender core that must cope with a receiver that stops reading, sends a backlog or falls
// silent. It listens on 127.0.0.1 at the control port and accepts one connection; the video
// port it names is a UDP socket of its own that nobody reads.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

class RawReceiver {
public:
    // rcvBuf: the connection's receive buffer (0: the kernel's choice), set before listening.
    explicit RawReceiver(int rcvBuf = 0);
    ~RawReceiver();
    RawReceiver(const RawReceiver&) = delete;
    RawReceiver& operator=(const RawReceiver&) = delete;

    // Listens, then accepts and answers the greeting on a thread of its own; false when the
    // sockets cannot be bound.
    bool Start();
    // Writes all the bytes, waiting for room (the greeting is over first); false when the
    // connection cannot take them.
    bool Send(const std::vector<uint8_t>& bytes, int flags = 0);
    // Closes its end (the sender sees the end of the stream) and goes on taking what it sends.
    void CloseItsEnd();
    // Ends the connection: a close, or a reset (RST).
    void Close(bool reset = false);

private:
    void Greeted();  // waits until the greeting is over
    int rcvBuf_;
    int listen_ = -1;
    int video_ = -1;
    int fd_ = -1;
    std::thread thread_;
};
