// Each search runs wholly on its calling thread: the avahi callbacks run inside
// avahi_simple_poll_iterate on that thread. Nothing is shared between calls or threads;
// each search has its own poll object, embedded server, browser and SearchContext.
#include "DeviceSearch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include "textfield.h"
#include "trace.h"

namespace {

constexpr int kFirstCapacity = 32;
constexpr int kGrowStep = 32;
constexpr long kSearchLimitMs = 4999;
constexpr int kPollTimeoutMs = 200;

struct SearchContext {
    AvahiServer* server;
    AvahiSimplePoll* poll;
    CastDevice* devices;
    int capacity;
    int count;
};

// Code points a name from the network never brings onto the screen: control characters (C0,
// DEL, C1) and the direction overrides and isolates, which reorder the text around them.
bool HiddenCodePoint(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Length of the well-formed UTF-8 character at p (1 to 4 bytes, none past the text's end),
// its code point in *cp; 0 for a malformed byte.
size_t Utf8Char(const unsigned char* p, uint32_t* cp) {
    size_t len;
    uint32_t c, min;
    if (p[0] < 0x80) {
        *cp = p[0];
        return 1;
    } else if ((p[0] & 0xE0) == 0xC0) {
        len = 2, c = p[0] & 0x1F, min = 0x80;
    } else if ((p[0] & 0xF0) == 0xE0) {
        len = 3, c = p[0] & 0x0F, min = 0x800;
    } else if ((p[0] & 0xF8) == 0xF0) {
        len = 4, c = p[0] & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the zero byte that ends the text
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

// The name as a person reads it, into a field that ends with a zero byte: whole UTF-8
// characters only, hidden code points and malformed bytes left out, zero-filled behind.
void CopyShownName(char* field, size_t size, const char* name) {
    memset(field, 0, size);
    if (!name) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    size_t out = 0;
    while (*p) {
        uint32_t cp = 0;
        size_t len = Utf8Char(p, &cp);
        if (len == 0) {
            ++p;
            continue;
        }
        if (!HiddenCodePoint(cp)) {
            if (out + len > size - 1) break;
            memcpy(field + out, p, len);
            out += len;
        }
        p += len;
    }
}

// A name from the network as a trace line shows it (an mDNS label has at most 63 bytes).
struct ShownName {
    explicit ShownName(const char* name) { CopyShownName(text, sizeof text, name); }
    char text[64];
};

// No receiver answers from "this network" (0/8), loopback (127/8), multicast (224/4) or the
// reserved and broadcast block (240/4): a cast there reaches the sender's own machine or
// nobody. A typed address is not checked here.
bool ReceiverAddress(const AvahiAddress& a) {
    uint32_t first = ntohl(a.data.ipv4.address) >> 24;
    return first != 0 && first != 127 && first < 224;
}

long ElapsedMs(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void resolve_callback(AvahiSServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                      const char* name, const char*, const char*, const char*, const AvahiAddress* a,
                      uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    SearchContext* ctx = static_cast<SearchContext*>(userdata);
    // Only IPv4 receivers fit the record: anything else is skipped.
    if (event != AVAHI_RESOLVER_FOUND || !a || a->proto != AVAHI_PROTO_INET) {
        avahi_s_service_resolver_free(r);
        return;
    }
    char address[40];
    avahi_address_snprint(address, sizeof address, a);
    if (!ReceiverAddress(*a)) {
        TRACE("'%s' answered from %s: no receiver address, skipped\n", ShownName(name).text,
              address);
        avahi_s_service_resolver_free(r);
        return;
    }
    if (ctx->count == ctx->capacity) {
        CastDevice* grown = static_cast<CastDevice*>(
            calloc(static_cast<size_t>(ctx->capacity) + kGrowStep, sizeof(CastDevice)));
        if (!grown) {
            avahi_s_service_resolver_free(r);
            return;
        }
        memcpy(grown, ctx->devices, static_cast<size_t>(ctx->count) * sizeof(CastDevice));
        free(ctx->devices);
        ctx->devices = grown;
        ctx->capacity += kGrowStep;
    }
    CastDevice* dev = &ctx->devices[ctx->count];
    CopyTextField(dev->ipaddress, sizeof dev->ipaddress, address);
    CopyShownName(dev->name, sizeof dev->name, name);
    ctx->count++;
    avahi_s_service_resolver_free(r);
}

void browse_callback(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                     AvahiLookupResultFlags, void* userdata) {
    SearchContext* ctx = static_cast<SearchContext*>(userdata);
    // the name as it came from the network may hold control bytes; avahi hands type and domain
    // over escaped
    switch (event) {
        case AVAHI_BROWSER_NEW:
            if (!avahi_s_service_resolver_new(ctx->server, interface, protocol, name, type, domain,
                                              AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                              resolve_callback, ctx))
                TRACE("Failed to resolve service '%s': %s\n", ShownName(name).text,
                      avahi_strerror(avahi_server_errno(ctx->server)));
            break;
        case AVAHI_BROWSER_REMOVE:
            TRACE("(Browser) REMOVE: service '%s' of type '%s' in domain '%s'\n",
                  ShownName(name).text, type, domain);
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            avahi_simple_poll_quit(ctx->poll);
            break;
        case AVAHI_BROWSER_FAILURE:
            TRACE("(Browser) %s\n", avahi_strerror(avahi_server_errno(ctx->server)));
            avahi_simple_poll_quit(ctx->poll);
            break;
    }
}

}  // namespace

int DeviceSearchByAavahi(CastDevice** out) {
    if (!out) return -1;
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) {
        TRACE("Failed to create simple poll object.\n");
        return -1;
    }
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    if (!api) {
        TRACE("avahi_simple_poll_get failed\n");
        avahi_simple_poll_free(poll);
        return -1;
    }

    // Browse and resolve only: the embedded server announces nothing of its own.
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    int error = 0;
    AvahiServer* server = avahi_server_new(api, &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (!server) {
        TRACE("Failed to create server: %s\n", avahi_strerror(error));
        avahi_simple_poll_free(poll);
        return -1;
    }

    SearchContext ctx;
    ctx.server = server;
    ctx.poll = poll;
    ctx.devices = static_cast<CastDevice*>(calloc(kFirstCapacity, sizeof(CastDevice)));
    ctx.capacity = kFirstCapacity;
    ctx.count = 0;
    if (!ctx.devices) {
        TRACE("failed to allocate device list memory\n");
        avahi_server_free(server);
        avahi_simple_poll_free(poll);
        return -1;
    }

    AvahiSServiceBrowser* browser =
        avahi_s_service_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_talvo._tcp", nullptr,
                                    static_cast<AvahiLookupFlags>(0), browse_callback, &ctx);
    if (!browser) {
        TRACE("Failed to create service browser: %s\n", avahi_strerror(avahi_server_errno(server)));
        free(ctx.devices);
        avahi_server_free(server);
        avahi_simple_poll_free(poll);
        return -1;
    }

    // A monotonic clock: a change of the wall clock can neither cut nor stretch the search.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int r = avahi_simple_poll_iterate(poll, kPollTimeoutMs);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) break;
        if (ElapsedMs(start) > kSearchLimitMs) avahi_simple_poll_quit(poll);
    }

    if (ctx.count > 0)
        *out = ctx.devices;
    else
        free(ctx.devices);
    avahi_s_service_browser_free(browser);
    avahi_server_free(server);
    avahi_simple_poll_free(poll);
    return ctx.count;
}

int CorvelinSearchDevices(CastDevice** out) {
    return DeviceSearchByAavahi(out);
}
