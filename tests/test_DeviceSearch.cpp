// Receiver discovery against real mDNS announcers. The whole test process lives in a network
// namespace of its own (NETNS), so no packet reaches the machine's network; the announcers are
// embedded avahi-core publishers on threads of this process, on `lo` or in a second namespace
// joined to ours by veth pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <avahi-core/lookup.h>

#include "DeviceSearch.h"
#include "mdns_announcer.h"
#include "proc_stats.h"
#include "trace_capture.h"

// ---- resolver wrapper: while g_failResolvers is set, avahi refuses every resolver it is asked
// for (it is handed a name avahi finds invalid) ----
std::atomic<bool> g_failResolvers{false};

extern "C" AvahiSServiceResolver* __real_avahi_s_service_resolver_new(
    AvahiServer* server, AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
    const char* domain, AvahiProtocol aprotocol, AvahiLookupFlags flags, AvahiSServiceResolverCallback callback,
    void* userdata);

extern "C" AvahiSServiceResolver* __wrap_avahi_s_service_resolver_new(
    AvahiServer* server, AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
    const char* domain, AvahiProtocol aprotocol, AvahiLookupFlags flags, AvahiSServiceResolverCallback callback,
    void* userdata) {
    return __real_avahi_s_service_resolver_new(server, interface, protocol, g_failResolvers ? "" : name, type,
                                               domain, aprotocol, flags, callback, userdata);
}

namespace {

using Clock = std::chrono::steady_clock;

// Receivers under the given names, all on one host with one IPv4 address, announced in the
// namespace at netnsPath (empty: the test's own); null when the announcement failed.
std::unique_ptr<MdnsAnnouncer> Announce(const std::string& address, const std::vector<std::string>& names,
                                        const std::string& netnsPath = "") {
    std::vector<MdnsAnnouncer::Service> services;
    for (const std::string& name : names) services.push_back({name, address});
    std::unique_ptr<MdnsAnnouncer> a(new MdnsAnnouncer(services, netnsPath));
    if (!a->Start()) a.reset();
    return a;
}

// Each search ends at avahi's first all-for-now report, about one second after it starts. An
// announcer that has just multicast its records holds back its answer for a moment, so a search
// that starts then can miss it; the cases that expect receivers therefore allow a few searches.
struct SearchResult {
    int count = 0;
    std::vector<CastDevice> devices;
    double seconds = 0;
};

SearchResult Search() {
    SearchResult r;
    CastDevice* list = nullptr;
    auto t0 = Clock::now();
    r.count = DeviceSearchByAavahi(&list);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.count > 0) {
        r.devices.assign(list, list + r.count);
        free(list);
    }
    return r;
}

SearchResult SearchUntil(int want, int attempts = 4) {
    SearchResult r;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r = Search();
        if (r.count == want) break;
    }
    return r;
}

int Sh(const std::string& cmd) {
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return rc == 0 ? 0 : -1;
}

// A second network namespace joined to the test's own by veth pairs, removed at the end
// (which also removes the pairs).
class PeerNetns {
public:
    PeerNetns() : id_(std::to_string(getpid()) + "x" + std::to_string(next_++)) {
        name_ = "plxdisc" + id_;
        ok_ = Sh("ip netns add " + name_) == 0 && Ip("link set lo up") == 0;
    }
    ~PeerNetns() { Sh("ip netns del " + name_); }
    bool ok() const { return ok_; }
    std::string path() const { return "/run/netns/" + name_; }
    int Ip(const std::string& args) { return Sh("ip -n " + name_ + " " + args); }

    // Pair number n: "d<n>" here with 10.250.<n>.1, "p<n>" there with 10.250.<n>.2.
    std::string Link(int n) {
        std::string local = "d" + std::to_string(n), peer = "p" + std::to_string(n);
        std::string net = "10.250." + std::to_string(n) + ".";
        bool ok = Sh("ip link add " + local + " type veth peer name " + peer + " netns " + name_) == 0 &&
                  Sh("ip addr add " + net + "1/24 dev " + local) == 0 &&
                  Ip("addr add " + net + "2/24 dev " + peer) == 0 && Sh("ip link set " + local + " up") == 0 &&
                  Ip("link set " + peer + " up") == 0;
        return ok ? local : std::string();
    }

private:
    static int next_;
    std::string id_, name_;
    bool ok_ = false;
};
int PeerNetns::next_ = 0;

// Both fields end with a zero byte inside the field and hold only zero bytes behind the text.
void ExpectWellFormed(const CastDevice& d) {
    for (const auto& field : {std::make_pair(d.name, sizeof d.name), std::make_pair(d.ipaddress, sizeof d.ipaddress)}) {
        const char* p = field.first;
        size_t len = strnlen(p, field.second);
        ASSERT_LT(len, field.second);
        for (size_t i = len; i < field.second; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " of " << p;
    }
}

// Every record is well formed and carries `address`; the names are `names` in any order.
void ExpectReceivers(const SearchResult& r, const char* address, const std::multiset<std::string>& names) {
    std::multiset<std::string> got;
    for (const auto& d : r.devices) {
        ExpectWellFormed(d);
        EXPECT_STREQ(d.ipaddress, address);
        got.insert(d.name);
    }
    EXPECT_EQ(got, names);
}

TEST(DeviceSearch, NoReceiverAnswersZeroAndKeepsThePointer) {
    CastDevice sentinel;
    CastDevice* list = &sentinel;
    auto t0 = Clock::now();
    EXPECT_EQ(CorvelinSearchDevices(&list), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(list, &sentinel);
    // Ends at the first all-for-now report (about 1 s), well before the five-second limit: a
    // search that runs into the limit takes 5 s or more. Both are times of the clock, not of
    // work: the bound is not scaled.
    EXPECT_LT(seconds, 4.0);
}

// Leaves `spare` descriptors free for the calling process: holes are filled, the limit set.
bool LimitFreeDescriptors(int spare) {
    int top = HighestOpenFd();
    if (top < 0) return false;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) return false;
        if (fd > top) {
            close(fd);
            break;
        }
    }
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(top + 1 + spare);
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A search that cannot be set up answers -1, names the cause and leaves the pointer alone:
// without descriptors the poll object cannot be made, with two only the poll object can.
TEST(DeviceSearch, SetUpFailureAnswersMinusOne) {
    struct Case {
        int spare;
        const char* message;
    };
    for (const Case& c : {Case{0, "Failed to create simple poll object.\n"}, Case{2, "Failed to create server: "}}) {
        SCOPED_TRACE(c.message);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TraceCapture trace;
            if (!LimitFreeDescriptors(c.spare)) _exit(4);
            CastDevice sentinel;
            CastDevice* list = &sentinel;
            int n = DeviceSearchByAavahi(&list);
            _exit(n != -1 ? 1 : list != &sentinel ? 2 : trace.Count(c.message) != 1 ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(DeviceSearch, OneReceiverGivesItsNameAndAddress) {
    auto a = Announce("192.168.123.234", {"Living room"});
    ASSERT_TRUE(a);
    SearchResult r = SearchUntil(1);
    ASSERT_EQ(r.count, 1);
    EXPECT_STREQ(r.devices[0].name, "Living room");
    EXPECT_STREQ(r.devices[0].ipaddress, "192.168.123.234");  // the longest dotted text fits
    ExpectWellFormed(r.devices[0]);
}

TEST(DeviceSearch, LongAndUtf8NamesArriveWhole) {
    const std::string longest(63, 'R');  // one DNS label at most
    const std::string utf8 = "客厅电视 Ünïcødé";
    auto a = Announce("10.0.0.7", {longest, utf8});
    ASSERT_TRUE(a);
    SearchResult r = SearchUntil(2);
    ASSERT_EQ(r.count, 2);
    ExpectReceivers(r, "10.0.0.7", {longest, utf8});
}

// Answers at addresses no receiver can have are left out, each with a trace line; the
// addresses just beside the excluded blocks are receivers like any other.
TEST(DeviceSearch, AnswersAtNoReceiverAddressAreLeftOut) {
    const std::vector<std::string> excluded = {"0.0.0.0",     "0.255.255.255", "127.0.0.1", "127.4.5.6",
                                               "224.0.0.251", "239.255.255.255", "240.0.0.1", "255.255.255.255"};
    const std::vector<std::string> kept = {"1.0.0.0", "126.255.255.255", "128.0.0.1", "223.255.255.255"};
    std::vector<MdnsAnnouncer::Service> services;
    for (const std::string& ip : excluded) services.push_back({"at " + ip, ip, 10000, true});
    for (const std::string& ip : kept) services.push_back({"at " + ip, ip, 10000, true});
    MdnsAnnouncer announcer(services);
    ASSERT_TRUE(announcer.Start());
    SearchResult r;
    int skipped = 0;
    std::unique_ptr<TraceCapture> trace;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        trace.reset(new TraceCapture());
        r = Search();
        skipped = trace->Count("no receiver address, skipped");
        if (r.count == static_cast<int>(kept.size()) && skipped == static_cast<int>(excluded.size())) break;
    }
    std::set<std::string> got;
    for (const CastDevice& d : r.devices) {
        ExpectWellFormed(d);
        EXPECT_EQ(std::string("at ") + d.ipaddress, d.name);
        got.insert(d.ipaddress);
    }
    EXPECT_EQ(got, std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(r.count, static_cast<int>(kept.size()));
    EXPECT_EQ(skipped, static_cast<int>(excluded.size()));
    for (const std::string& ip : excluded) EXPECT_TRUE(trace->Has("'at " + ip + "' answered from " + ip)) << ip;
}

TEST(DeviceSearch, ThirtyThreeReceiversGrowTheArray) {
    std::vector<std::string> published;
    for (int i = 0; i < 33; ++i) published.push_back("Receiver " + std::to_string(i));
    auto a = Announce("10.0.0.33", published);
    ASSERT_TRUE(a);
    SearchResult r = SearchUntil(33);
    ASSERT_EQ(r.count, 33);
    // The records carried over into the grown array are intact: every name once.
    ExpectReceivers(r, "10.0.0.33", std::multiset<std::string>(published.begin(), published.end()));
}

TEST(DeviceSearchPeer, ReceiverOnTwoInterfacesGivesTwoRecords) {
    PeerNetns peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_FALSE(peer.Link(1).empty());
    ASSERT_FALSE(peer.Link(2).empty());
    auto a = Announce("10.250.1.2", {"Meeting room"}, peer.path());
    ASSERT_TRUE(a);
    SearchResult r = SearchUntil(2);
    ASSERT_EQ(r.count, 2);
    ExpectReceivers(r, "10.250.1.2", {"Meeting room", "Meeting room"});
}

// Searches while the only link to the announcer goes down half a second in, until `done` holds
// for a search and its trace (at most four tries, the link brought back up between them).
template <typename Done>
void SearchWhileTheLinkGoes(const std::string& link, Done done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            ASSERT_EQ(Sh("ip link set " + link + " up"), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        TraceCapture trace;
        std::thread leave([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Sh("ip link set " + link + " down");
        });
        SearchResult r = Search();
        leave.join();
        if (done(r, trace)) return;
    }
}

// The receiver is resolved, then the only link to it goes away while the search still runs:
// avahi reports it removed, and it stays in the result.
TEST(DeviceSearchPeer, ReceiverThatLeavesDuringTheSearchIsKept) {
    PeerNetns peer;
    ASSERT_TRUE(peer.ok());
    std::string link = peer.Link(3);
    ASSERT_FALSE(link.empty());
    auto a = Announce("10.250.3.2", {"Leaving receiver"}, peer.path());
    ASSERT_TRUE(a);
    SearchResult r;
    int removes = 0;
    SearchWhileTheLinkGoes(link, [&](const SearchResult& result, const TraceCapture& trace) {
        r = result;
        removes = trace.Count("(Browser) REMOVE: service 'Leaving receiver' of type '_talvo._tcp' in domain 'local'\n");
        return r.count == 1 && removes == 1;
    });
    EXPECT_EQ(removes, 1);
    ASSERT_EQ(r.count, 1);
    EXPECT_STREQ(r.devices[0].name, "Leaving receiver");
    EXPECT_STREQ(r.devices[0].ipaddress, "10.250.3.2");
}

// No control character (C0 but the line's end, DEL, C1) and no direction override or isolate.
bool Readable(const std::string& line) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0, n = line.size(); i < n; ++i) {
        if ((p[i] < 0x20 && !(p[i] == '\n' && i + 1 == n)) || p[i] == 0x7F) return false;
        if (i + 1 < n && p[i] == 0xC2 && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;
        if (i + 2 < n && p[i] == 0xE2 &&
            ((p[i + 1] == 0x80 && p[i + 2] >= 0xAA && p[i + 2] <= 0xAE) ||
             (p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9)))
            return false;
    }
    return true;
}

// The names that trace lines show between `before` and `after`.
std::multiset<std::string> NamesIn(const std::vector<std::string>& lines, const std::string& before,
                                   const std::string& after) {
    std::multiset<std::string> names;
    for (const std::string& l : lines) {
        size_t at = l.find(before);
        if (at == std::string::npos) continue;
        at += before.size();
        names.insert(l.substr(at, l.find(after, at) - at));
    }
    return names;
}

// Names reach the record, and the trace lines that name a service, as text a person reads: no
// control characters, no direction overrides or isolates; everything else of the name stays,
// in valid UTF-8. The lines are those of resolvers that cannot be made (avahi refuses each
// here) and of services that leave during a search (their only link goes down).
TEST(DeviceSearchPeer, NamesLoseControlAndDirectionCharacters) {
    struct Case {
        std::string announced, shown;
    };
    const std::vector<Case> cases = {
        {"\xE2\x80\xAEmoor gniviL", "moor gniviL"},                      // right-to-left override
        {"Den \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xADx", "Den x"},  // embeddings, pop, LTR override
        {"\xE2\x81\xA6Hall\xE2\x81\xA9 \xE2\x81\xA7\xE2\x81\xA8y", "Hall y"},  // isolates
        {"Tab\there\x1B[31m red\x7F", "Tabhere[31m red"},                    // C0 and DEL
        {"C1\xC2\x85\xC2\x9B end", "C1 end"},                               // NEL, CSI
        {"\xE5\xAE\xA2\xE5\x8E\x85 \xE2\x80\x8F\xC3\x9C", "\xE5\xAE\xA2\xE5\x8E\x85 \xE2\x80\x8F\xC3\x9C"},  // kept whole
    };
    std::vector<std::string> names;
    std::multiset<std::string> want;
    for (const Case& c : cases) names.push_back(c.announced), want.insert(c.shown);
    auto a = Announce("10.0.0.8", names);
    ASSERT_TRUE(a);
    SearchResult r = SearchUntil(static_cast<int>(cases.size()));
    ASSERT_EQ(r.count, static_cast<int>(cases.size()));
    ExpectReceivers(r, "10.0.0.8", want);

    std::vector<std::string> lines;
    std::multiset<std::string> failed;
    g_failResolvers = true;
    for (int attempt = 0; attempt < 4 && failed != want; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TraceCapture trace;
        Search();
        lines = trace.Lines();
        failed = NamesIn(lines, "Failed to resolve service '", "': ");
    }
    g_failResolvers = false;
    a.reset();
    EXPECT_EQ(failed, want);
    for (const std::string& l : lines) EXPECT_TRUE(Readable(l)) << l;

    PeerNetns peer;
    ASSERT_TRUE(peer.ok());
    std::string link = peer.Link(4);
    ASSERT_FALSE(link.empty());
    auto b = Announce("10.250.4.2", names, peer.path());
    ASSERT_TRUE(b);
    std::multiset<std::string> removed;
    SearchWhileTheLinkGoes(link, [&](const SearchResult&, const TraceCapture& trace) {
        lines = trace.Lines();
        removed = NamesIn(lines, "(Browser) REMOVE: service '", "' of type '_talvo._tcp' in domain 'local'\n");
        return removed == want;
    });
    EXPECT_EQ(removed, want);
    for (const std::string& l : lines) EXPECT_TRUE(Readable(l)) << l;
}

}  // namespace
