// Receivers announced by mDNS ("_talvo._tcp" on port 10000), each under a host name and an
// IPv4 address of its own, by one embedded avahi-core server on a thread of its own. Use it
// only inside a network namespace of the test's own.
// Threads: the poll thread runs avahi; Start() waits on mu_/cv_ for its group states; stop_
// is the one field both touch outside the lock.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MdnsAnnouncer {
public:
    using Receiver = std::pair<std::string, std::string>;  // service name, IPv4 address
    explicit MdnsAnnouncer(std::vector<Receiver> receivers) : receivers_(std::move(receivers)) {}
    ~MdnsAnnouncer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    MdnsAnnouncer(const MdnsAnnouncer&) = delete;
    MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

    // Publishes every receiver and waits until avahi has established them.
    bool Start() {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(mu_);
        bool done = cv_.wait_for(lock, std::chrono::seconds(15), [this] {
            return failed_ || established_ == receivers_.size();
        });
        if (!done || failed_) return false;
        lock.unlock();
        // right after its first announcement an announcer holds back answers for a moment
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return true;
    }

private:
    static void ServerCallback(AvahiServer* s, AvahiServerState state, void* self) {
        auto* a = static_cast<MdnsAnnouncer*>(self);
        if (state == AVAHI_SERVER_RUNNING && !a->published_) {
            a->published_ = true;
            a->Publish(s);
        } else if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE) {
            a->Fail();
        }
    }
    static void GroupCallback(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state,
                              void* self) {
        auto* a = static_cast<MdnsAnnouncer*>(self);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::lock_guard<std::mutex> lock(a->mu_);
            a->established_++;
            a->cv_.notify_all();
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
            a->Fail();
        }
    }
    void Fail() {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        cv_.notify_all();
    }
    void Publish(AvahiServer* s) {
        for (size_t i = 0; i < receivers_.size(); ++i) {
            std::string host = "plxwindow" + std::to_string(i) + ".local";
            AvahiAddress addr;
            AvahiSEntryGroup* g = avahi_s_entry_group_new(s, GroupCallback, this);
            if (!g || !avahi_address_parse(receivers_[i].second.c_str(), AVAHI_PROTO_INET, &addr) ||
                avahi_server_add_address(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &addr) < 0 ||
                avahi_server_add_service(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                         static_cast<AvahiPublishFlags>(0),
                                         receivers_[i].first.c_str(), "_talvo._tcp", nullptr,
                                         host.c_str(), 10000, nullptr) < 0 ||
                avahi_s_entry_group_commit(g) < 0)
                return Fail();
        }
    }
    void Run() {
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        AvahiServerConfig config;
        avahi_server_config_init(&config);
        avahi_free(config.host_name);
        config.host_name = avahi_strdup("plxwindowpub");
        config.use_ipv6 = 0;
        config.publish_hinfo = 0;
        config.publish_addresses = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        int error = 0;
        AvahiServer* server =
            avahi_server_new(avahi_simple_poll_get(poll), &config, ServerCallback, this, &error);
        avahi_server_config_free(&config);
        if (!server) {
            avahi_simple_poll_free(poll);
            return Fail();
        }
        while (!stop_) avahi_simple_poll_iterate(poll, 20);
        avahi_server_free(server);
        avahi_simple_poll_free(poll);
    }

    std::vector<Receiver> receivers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool published_ = false;  // poll thread only
    std::mutex mu_;
    std::condition_variable cv_;
    size_t established_ = 0;
    bool failed_ = false;
};
