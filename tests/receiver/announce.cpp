// Threads: Start() makes one poll thread that owns the avahi server, its entry group and the
// poll object; the caller's thread only waits on `mu` for the published/failed state, and
// Stop() sets the atomic `stop` and joins.
#include "announce.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

namespace {

// Publishes one mDNS service through an embedded avahi server and reports whether that worked.
// Start() launches a thread in Run(), which creates the server and turns its poll loop; avahi's
// callbacks arrive on that loop, the running server triggers Publish(), and the group's state ends
// up in `established` or `failure`. Start() sleeps on `cv` until one of the two is set or its time
// is up. Stop() ends the loop, and Run() itself then withdraws the group and frees the avahi
// objects.
constexpr const char* kServiceType = "_talvo._tcp";
// Atomic, since announcers may be constructed on different threads; each takes its own number for
// its host name.
std::atomic<int> g_instances{0};

}  // namespace

struct ReceiverAnnouncer::Impl {
    std::string name, address, host;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool established = false;  // under mu
    std::string failure;       // under mu; non-empty once publishing failed
    // poll thread only
    AvahiSEntryGroup* group = nullptr;
    // A server can report RUNNING more than once; this keeps a second report from creating a
    // second group.
    bool published = false;

    // Decides between two ways of publishing, and Publish() and Run() must agree on it: either the
    // service carries its own address record, or the server publishes the addresses of its
    // interfaces.
    bool ExplicitAddress() const { return !address.empty() && address != "0.0.0.0"; }

    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        // The first reason is kept, because later failures are often just consequences of it.
        if (failure.empty()) failure = why;
        cv.notify_all();
    }

    static void ServerCallback(AvahiServer* s, AvahiServerState state, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        // Uses the server passed in, not one stored by Run(): avahi can call back while
        // avahi_server_new is still running, before Run() has its pointer.
        if (state == AVAHI_SERVER_RUNNING && !self->published) {
            self->published = true;
            self->Publish(s);
        } else if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE) {
            self->Fail(std::string("server: ") + avahi_strerror(avahi_server_errno(s)));
        }
    }

    static void GroupCallback(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::lock_guard<std::mutex> lock(self->mu);
            self->established = true;
            self->cv.notify_all();
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->Fail(std::string("entry group: ") + avahi_strerror(avahi_server_errno(s)));
        }
    }

    // Runs on the poll thread from ServerCallback. Success here only means the records were handed
    // over; the outcome arrives later in GroupCallback.
    void Publish(AvahiServer* s) {
        group = avahi_s_entry_group_new(s, GroupCallback, this);
        if (!group) return Fail(std::string("entry group: ") + avahi_strerror(avahi_server_errno(s)));
        std::string fqdn = host + ".local";
        if (ExplicitAddress()) {
            AvahiAddress addr;
            if (!avahi_address_parse(address.c_str(), AVAHI_PROTO_INET, &addr))
                return Fail("not an IPv4 address: " + address);
            // The address joins the same group as the service, so freeing the group withdraws
            // both. NO_REVERSE leaves out the address-to-name record.
            if (avahi_server_add_address(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                         fqdn.c_str(), &addr) < 0)
                return Fail(std::string("address: ") + avahi_strerror(avahi_server_errno(s)));
        }
        // A null host makes avahi point the service at the server's own host name. With an
        // explicit address it points at the name registered just above, for example
        // "plxrx-4321-0.local".
        if (avahi_server_add_service(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                     name.c_str(), kServiceType, nullptr,
                                     ExplicitAddress() ? fqdn.c_str() : nullptr, port, nullptr) < 0)
            return Fail(std::string("service: ") + avahi_strerror(avahi_server_errno(s)));
        // Nothing in the group is announced before the commit.
        if (avahi_s_entry_group_commit(group) < 0)
            return Fail(std::string("commit: ") + avahi_strerror(avahi_server_errno(s)));
    }

    void Run() {
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        if (!poll) return Fail("no poll object");
        AvahiServerConfig config;
        avahi_server_config_init(&config);
        // The config owns this string and avahi_server_config_free releases it, so the replacement
        // must come from avahi's allocator too.
        avahi_free(config.host_name);
        config.host_name = avahi_strdup(host.c_str());
        config.use_ipv6 = 0;
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        // with an explicit address the service's own address record is the only one
        config.publish_addresses = ExplicitAddress() ? 0 : 1;
        int error = 0;
        AvahiServer* server = avahi_server_new(avahi_simple_poll_get(poll), &config, ServerCallback, this, &error);
        // The server keeps its own copy of the config, so this one is released whether or not
        // creation succeeded.
        avahi_server_config_free(&config);
        if (!server) {
            avahi_simple_poll_free(poll);
            return Fail(std::string("server: ") + avahi_strerror(error));
        }
        while (!stop) avahi_simple_poll_iterate(poll, 50);
        if (group) {
            // the goodbye goes out through the poll loop: give it a moment
            avahi_s_entry_group_free(group);
            group = nullptr;
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < end) avahi_simple_poll_iterate(poll, 20);
        }
        // The server's watches and timers live in the poll object, so the server has to go first.
        avahi_server_free(server);
        avahi_simple_poll_free(poll);
    }
};

ReceiverAnnouncer::ReceiverAnnouncer(std::string name, std::string address, uint16_t port) : impl_(new Impl) {
    impl_->name = std::move(name);
    impl_->address = std::move(address);
    impl_->port = port;
    // a host name of its own, so that announcers on one link never collide
    impl_->host = "plxrx-" + std::to_string(getpid()) + "-" + std::to_string(g_instances++);
}

ReceiverAnnouncer::~ReceiverAnnouncer() { Stop(); }

bool ReceiverAnnouncer::Start(int timeoutMs) {
    if (impl_->thread.joinable()) return true;
    impl_->stop = false;
    impl_->thread = std::thread([this] { impl_->Run(); });
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The predicate covers a result that arrives before the wait begins; `done` is false only when
    // the time ran out with neither flag set.
    bool done = impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->established || !impl_->failure.empty(); });
    if (!done || !impl_->failure.empty()) {
        fprintf(stderr, "receiver announcement '%s': %s\n", impl_->name.c_str(),
                done ? impl_->failure.c_str() : "not established in time");
        // Stop() joins a thread whose callbacks lock `mu`, so joining with the lock held could
        // deadlock.
        lock.unlock();
        Stop();
        return false;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return true;
}

void ReceiverAnnouncer::Stop() {
    impl_->stop = true;
    // The loop checks `stop` between iterations of at most about 50 ms, so the join waits for that
    // plus the 300 ms goodbye.
    if (impl_->thread.joinable()) impl_->thread.join();
}
