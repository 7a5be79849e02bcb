// Receivers announced by mDNS ("_talvo._tcp"), so that a sender's search finds them: one
// embedded avahi-core server on a thread of its own publishes every service given. Services
// with the same explicit IPv4 address share one host name and its address record; each
// service has an entry group of its own. Run it only inside a network namespace a test made.
// Kept free of Avahi headers: they clash with PulseAudio's, and the receiver includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wait_until.h"

class MdnsAnnouncer {
public:
    struct Service {
        std::string name;     // the instance name (one DNS label: up to 63 bytes, UTF-8)
        std::string address;  // the IPv4 address it resolves to; "" or "0.0.0.0": avahi
                              // publishes the addresses of every interface instead
        uint16_t port = 10000;
        bool exactAddress = false;  // publish `address` as it is, "0.0.0.0" too
    };

    // netnsPath: the namespace to publish in (e.g. "/run/netns/x"); empty: the one of the
    // thread that calls Start().
    explicit MdnsAnnouncer(std::vector<Service> services, std::string netnsPath = "");
    ~MdnsAnnouncer();  // Stop()
    MdnsAnnouncer(const MdnsAnnouncer&) = delete;
    MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

    // Publishes and waits until avahi has established every service (and a short moment
    // after it, while a fresh announcer holds back its answers); false with a line on stderr
    // when publishing failed or took longer than timeoutMs.
    bool Start(int timeoutMs = TimeBoundMs(15.0));
    // Withdraws the services (avahi says goodbye) and ends the thread. Idempotent.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
