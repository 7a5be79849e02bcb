// mDNS announcement of the stand-in receiver: "_talvo._tcp" under a given instance name,
// pointing at the receiver's control port and IPv4 address, so that a sender's search finds it.
// An embedded avahi-core server runs on a thread of its own in the network namespace of the
// thread that calls Start(); run it only inside a namespace a test created.
// Kept apart from the receiver's other sources: the Avahi headers clash with PulseAudio's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ReceiverAnnouncer {
public:
    // address: the IPv4 address the service resolves to; "0.0.0.0" or "" lets avahi publish
    // the addresses of every interface instead.
    ReceiverAnnouncer(std::string name, std::string address, uint16_t port);
    ~ReceiverAnnouncer();  // Stop()
    ReceiverAnnouncer(const ReceiverAnnouncer&) = delete;
    ReceiverAnnouncer& operator=(const ReceiverAnnouncer&) = delete;

    // Publishes and waits until avahi has established the service (and a short moment after
    // it, while a fresh announcer holds back its answers); false with a line on stderr when
    // publishing failed or took longer than timeoutMs.
    bool Start(int timeoutMs = 15000);
    // Withdraws the service (avahi says goodbye) and ends the thread. Idempotent.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
