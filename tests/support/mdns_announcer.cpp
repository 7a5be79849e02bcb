// Threads: Start() makes one poll thread that owns the avahi server, its entry groups and the
// poll object; the caller's thread only waits on `mu` for the established/failed state, and
// Stop() sets the atomic `stop` and joins.
#include "mdns_announcer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

namespace {

constexpr const char* kServiceType = "_talvo._tcp";
// The count goes into each announcer's host name. It is atomic, so announcers built on different
// threads still get different numbers.
std::atomic<int> g_instances{0};

bool ExplicitAddress(const MdnsAnnouncer::Service& svc) {
    return svc.exactAddress || (!svc.address.empty() && svc.address != "0.0.0.0");
}

// Lists the names for the error line in Start(): two services a and b give 'a', 'b'.
std::string Describe(const std::vector<MdnsAnnouncer::Service>& services) {
    std::string names;
    for (const auto& s : services) names += (names.empty() ? "'" : ", '") + s.name + "'";
    return names;
}

}  // namespace

struct MdnsAnnouncer::Impl {
    std::vector<Service> services;
    std::string netns, host;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    size_t established = 0;  // under mu
    std::string failure;     // under mu; non-empty once publishing failed
    // poll thread only
    std::vector<AvahiSEntryGroup*> groups;
    // Set at the first RUNNING state, so a server that reaches that state again does not add every
    // service a second time.
    bool published = false;

    // Keeps the first reason, since later failures are often consequences of it, and wakes
    // Start(), whose wait also ends on a failure.
    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = why;
        cv.notify_all();
    }

    // Runs on the poll thread, possibly while avahi_server_new() has not yet returned, so
    // publishing uses the server passed in here. Services are added once the state is RUNNING,
    // when the server's host name has been settled.
    static void ServerCallback(AvahiServer* s, AvahiServerState state, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        if (state == AVAHI_SERVER_RUNNING && !self->published) {
            self->published = true;
            self->Publish(s);
        } else if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE) {
            self->Fail(std::string("server: ") + avahi_strerror(avahi_server_errno(s)));
        }
    }

    // A commit only begins the announcement; its outcome arrives here later. There is one group
    // for each service, so Start() can compare `established` with the number of services.
    static void GroupCallback(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::lock_guard<std::mutex> lock(self->mu);
            self->established++;
            self->cv.notify_all();
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->Fail(std::string("entry group: ") + avahi_strerror(avahi_server_errno(s)));
        }
    }

    // One group per service, so that one can fail or go without the others; the address
    // record of a host lives in the group of its first service.
    void Publish(AvahiServer* s) {
        std::map<std::string, std::string> hosts;  // explicit address -> host name
        for (const Service& svc : services) {
            AvahiSEntryGroup* g = avahi_s_entry_group_new(s, GroupCallback, this);
            if (!g) return Fail(std::string("entry group: ") + avahi_strerror(avahi_server_errno(s)));
            // Stored before anything is added to it, so that Run() also frees the group when a
            // later step fails and returns.
            groups.push_back(g);
            std::string fqdn;
            if (ExplicitAddress(svc)) {
                auto known = hosts.find(svc.address);
                if (known != hosts.end()) {
                    fqdn = known->second;
                } else {
                    // The number is the map's size before the insert below, so it starts at 0 and
                    // differs for each new address.
                    fqdn = host + "-" + std::to_string(hosts.size()) + ".local";
                    hosts[svc.address] = fqdn;
                    AvahiAddress addr;
                    if (!avahi_address_parse(svc.address.c_str(), AVAHI_PROTO_INET, &addr))
                        return Fail("not an IPv4 address: " + svc.address);
                    // Without the flag avahi would also publish a reverse record for the address.
                    if (avahi_server_add_address(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                 fqdn.c_str(), &addr) < 0)
                        return Fail(std::string("address: ") + avahi_strerror(avahi_server_errno(s)));
                }
            }
            // A null host name makes avahi use the server's own, whose address records Run() has
            // switched on for this case. The last nullptr ends the list of TXT strings, which is
            // empty here.
            if (avahi_server_add_service(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                         svc.name.c_str(), kServiceType, nullptr,
                                         fqdn.empty() ? nullptr : fqdn.c_str(), svc.port, nullptr) < 0)
                return Fail(std::string("service: ") + avahi_strerror(avahi_server_errno(s)));
            if (avahi_s_entry_group_commit(g) < 0)
                return Fail(std::string("commit: ") + avahi_strerror(avahi_server_errno(s)));
        }
    }

    // setns() moves only the calling thread, so this runs on the poll thread and before the server
    // opens its sockets: a socket stays in the namespace it was created in. The descriptor can be
    // closed afterwards, as the thread itself then holds the namespace.
    bool EnterNetns() {
        if (netns.empty()) return true;
        int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (!ok) Fail("cannot enter the network namespace " + netns);
        return ok;
    }

    // Body of the poll thread. An early return goes through Fail(), so Start() learns of it
    // without waiting for its timeout. The loop looks at `stop` at least about every 20 ms.
    void Run() {
        if (!EnterNetns()) return;
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        if (!poll) return Fail("no poll object");
        bool interfaceAddresses = false;
        for (const Service& svc : services) interfaceAddresses |= !ExplicitAddress(svc);
        AvahiServerConfig config;
        avahi_server_config_init(&config);
        // avahi_server_config_free() releases this string, so it has to come from avahi's own
        // allocator. The server works on a copy of the config, which is why it can be freed right
        // after avahi_server_new().
        avahi_free(config.host_name);
        config.host_name = avahi_strdup(host.c_str());
        config.use_ipv6 = 0;
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        // the server's own host name carries the interfaces' addresses only when a service
        // resolves to them; explicit addresses have host names of their own
        config.publish_addresses = interfaceAddresses ? 1 : 0;
        int error = 0;
        AvahiServer* server = avahi_server_new(avahi_simple_poll_get(poll), &config, ServerCallback, this, &error);
        avahi_server_config_free(&config);
        if (!server) {
            avahi_simple_poll_free(poll);
            return Fail(std::string("server: ") + avahi_strerror(error));
        }
        while (!stop) avahi_simple_poll_iterate(poll, 20);
        if (!groups.empty()) {
            // the goodbyes go out through the poll loop: give them a moment
            for (AvahiSEntryGroup* g : groups) avahi_s_entry_group_free(g);
            // The pointers are dead now, and a later Start() appends to the same vector.
            groups.clear();
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < end) avahi_simple_poll_iterate(poll, 20);
        }
        // The server goes before the poll object, because its watches and timers are registered
        // there.
        avahi_server_free(server);
        avahi_simple_poll_free(poll);
    }
};

// Only stores the settings; nothing is published before Start(). In process 4711 the first
// announcer is called plxmdns-4711-0, and its first explicit address becomes
// plxmdns-4711-0-0.local.
MdnsAnnouncer::MdnsAnnouncer(std::vector<Service> services, std::string netnsPath) : impl_(new Impl) {
    impl_->services = std::move(services);
    impl_->netns = std::move(netnsPath);
    // a host name of its own, so that announcers on one link never collide
    impl_->host = "plxmdns-" + std::to_string(getpid()) + "-" + std::to_string(g_instances++);
}

MdnsAnnouncer::~MdnsAnnouncer() { Stop(); }

bool MdnsAnnouncer::Start(int timeoutMs) {
    // The thread is already there from an earlier successful Start(), so nothing is published
    // twice.
    if (impl_->thread.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->established = 0;
        impl_->failure.clear();
    }
    // Reset before the thread exists; Stop() left the flag set, and the new poll loop would end at
    // once.
    impl_->stop = false;
    impl_->published = false;
    impl_->thread = std::thread([this] { impl_->Run(); });
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The condition is tested before waiting, so a result that came before this line is not
    // missed. An empty service list is established immediately, as 0 equals 0.
    bool done = impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return impl_->established == impl_->services.size() || !impl_->failure.empty();
    });
    if (!done || !impl_->failure.empty()) {
        fprintf(stderr, "mDNS announcement of %s: %s\n", Describe(impl_->services).c_str(),
                done ? impl_->failure.c_str() : "not established in time");
        // Stop() joins the poll thread, whose callbacks may need `mu`; joining with the lock held
        // could wait forever.
        lock.unlock();
        Stop();
        return false;
    }
    lock.unlock();
    // right after its first announcement an announcer holds back answers for a moment
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return true;
}

// The join also covers the time Run() takes for the goodbyes. Afterwards the thread is no longer
// joinable, so a second call does nothing and Start() may run again.
void MdnsAnnouncer::Stop() {
    impl_->stop = true;
    if (impl_->thread.joinable()) impl_->thread.join();
}
