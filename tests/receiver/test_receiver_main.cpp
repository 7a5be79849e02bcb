// test_receiver: the stand-in receiver as a program. Plays the receiver until SIGINT/SIGTERM
// or --seconds, then prints the JSON report (stdout or --output) and exits 0 when no protocol
// violation was seen, 1 otherwise, 2 on a usage or bind error.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "receiver.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: test_receiver [options]\n"
            "  --bind ADDR          address to bind (127.0.0.1)\n"
            "  --control-port N     TCP control port (10000; 0 = any)\n"
            "  --video-port N       UDP video port (0 = any)\n"
            "  --audio-port N       UDP audio port (39999; 0 = any)\n"
            "  --announce-port N    value of reply bytes 4..7 (default: the video port)\n"
            "  --server-type N      server type of the reply (1)\n"
            "  --fec                ask for FEC datagrams\n"
            "  --fec-byte N         reply byte 12 as given\n"
            "  --fec-loss N         drop N packets of every FEC group\n"
            "  --silent             never answer the greeting\n"
            "  --pre-reply HEX      answer a greeting with this message first (repeatable)\n"
            "  --tick-ms N          keep-alive period (2000; 0 = none)\n"
            "  --send MS:HEX        send this message MS ms after start (repeatable)\n"
            "  --close-after MS     close the control connection MS ms after start\n"
            "  --announce NAME      announce the receiver by mDNS under NAME (only inside a\n"
            "                       network namespace of its own)\n"
            "  --seconds N          run N seconds (0 = until a signal)\n"
            "  --output FILE        write the report there instead of stdout\n");
}

// Wants a non-empty, even number of digits: "990a" gives {0x99, 0x0a}, while "99a" is refused. On
// failure out may already hold the bytes before the bad pair, so callers must not use it then.
bool ParseHex(const char* text, std::vector<uint8_t>* out) {
    out->clear();
    size_t n = strlen(text);
    if (n == 0 || n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = strtol(b, &end, 16);
        // strtol leaves end at the first character it cannot use, so "9g" stops at the g and is
        // refused.
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ReceiverOptions opt;
    int seconds = 0;
    // -1 means no close was asked for; 0 is a valid value and closes without delay.
    int closeAfter = -1;
    std::string output;
    // Delay in ms and payload, held back until the receiver has started.
    std::vector<std::pair<int, std::vector<uint8_t>>> sends;
    // The letters are only codes for the switch below: getopt_long gets an empty short-option
    // string, so -b is not accepted. The all-null entry ends the table.
    static const option longOpts[] = {
        {"bind", required_argument, nullptr, 'b'},       {"control-port", required_argument, nullptr, 'c'},
        {"video-port", required_argument, nullptr, 'v'}, {"audio-port", required_argument, nullptr, 'a'},
        {"announce-port", required_argument, nullptr, 'A'}, {"server-type", required_argument, nullptr, 't'},
        {"fec", no_argument, nullptr, 'f'},              {"fec-byte", required_argument, nullptr, 'F'},
        {"fec-loss", required_argument, nullptr, 'l'},   {"silent", no_argument, nullptr, 's'},
        {"pre-reply", required_argument, nullptr, 'p'},  {"tick-ms", required_argument, nullptr, 'k'},
        {"send", required_argument, nullptr, 'S'},       {"close-after", required_argument, nullptr, 'C'},
        {"seconds", required_argument, nullptr, 'n'},    {"output", required_argument, nullptr, 'o'},
        {"announce", required_argument, nullptr, 'N'},   {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        std::vector<uint8_t> bytes;
        switch (c) {
            case 'b': opt.bindAddress = optarg; break;
            case 'c': opt.controlPort = static_cast<uint16_t>(atoi(optarg)); break;
            case 'v': opt.videoPort = static_cast<uint16_t>(atoi(optarg)); break;
            case 'a': opt.audioPort = static_cast<uint16_t>(atoi(optarg)); break;
            // Base 0 takes decimal and 0x forms. The value is kept wide so that bits above the
            // port can be set: 0x12345 has 0x2345 in its low 16 bits.
            case 'A': opt.announcedVideoPort = strtoll(optarg, nullptr, 0); break;
            case 't': opt.serverType = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); break;
            case 'f': opt.fec = true; break;
            // The mask keeps the value in 0..255, so a given byte can never turn into -1, which
            // stands for "not given".
            case 'F': opt.fecByte = static_cast<int>(strtol(optarg, nullptr, 0)) & 0xFF; break;
            case 'l': opt.fecLossPerGroup = atoi(optarg); break;
            case 's': opt.answerGreeting = false; break;
            case 'p':
                // The comma expression prints the usage and makes main return 2.
                if (!ParseHex(optarg, &bytes)) return Usage(), 2;
                opt.preReplies.push_back(bytes);
                break;
            case 'k': opt.tickIntervalMs = atoi(optarg); break;
            case 'S': {
                const char* colon = strchr(optarg, ':');
                if (!colon || !ParseHex(colon + 1, &bytes)) return Usage(), 2;
                // atoi stops at the colon: "250:990a" gives a delay of 250 ms, and ParseHex has
                // read only the text behind the colon.
                sends.emplace_back(atoi(optarg), bytes);
                break;
            }
            case 'C': closeAfter = atoi(optarg); break;
            case 'n': seconds = atoi(optarg); break;
            case 'N': opt.announceName = optarg; break;
            case 'o': output = optarg; break;
            // An unknown option or a missing argument arrives here as '?' and ends with 2; --help
            // shares the branch but ends with 0.
            default: Usage(); return c == 'h' ? 0 : 2;
        }
    }
    // The receiver's threads inherit the mask: only this thread takes the signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // This must come before Start, since threads copy the mask when they are created. Unblocked,
    // SIGINT would by default end the process before any report; blocked, it stays pending until
    // sigtimedwait takes it, even if it arrives during start-up.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    StandInReceiver rx(opt);
    if (!rx.Start()) return 2;
    // The ports are asked from the receiver, not from opt, because a port given as 0 gets its real
    // number only when bound.
    fprintf(stderr, "test_receiver: control %u, video %u, audio %u on %s\n", rx.ControlPort(),
            rx.VideoPort(), rx.AudioPort(), opt.bindAddress.c_str());
    for (const auto& s : sends) rx.SendMessage(s.second, s.first);
    if (closeAfter >= 0) rx.CloseConnection(closeAfter);

    timespec step{1, 0};
    // Each pass waits up to one second, so --seconds 3 makes three passes (waited 0, 1, 2).
    // sigtimedwait returns the signal number, or -1 on a timeout, which just starts the next pass.
    for (int waited = 0; seconds <= 0 || waited < seconds; ++waited) {
        if (sigtimedwait(&set, nullptr, &step) > 0) break;
    }
    // Stop hands out the last access unit, so a report read earlier could miss that unit and its
    // picture.
    rx.Stop();
    ReceiverReport report = rx.Report();
    std::string json = ReceiverReportToJson(report);
    if (output.empty()) {
        printf("%s\n", json.c_str());
    } else {
        // The file is opened only after the run; when that fails the report is not printed
        // elsewhere and the exit code is 2, whatever the violations.
        FILE* f = fopen(output.c_str(), "w");
        if (!f) {
            perror(output.c_str());
            return 2;
        }
        fprintf(f, "%s\n", json.c_str());
        fclose(f);
    }
    return report.violationCount == 0 ? 0 : 1;
}
