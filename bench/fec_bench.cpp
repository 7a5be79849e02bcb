// Throughput of the FEC packetizer: the erasure codec alone (k 16, one parity row, 1000-byte
// frames) and the whole stream (video samples through FecWriteSample to a callback that drops
// every datagram), in MB/s of sample data, median of several runs. Prints; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "FecStream.h"
#include "wfec.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

volatile uint8_t g_sink;
void DropUnit(int32_t, const uint8_t* data, int32_t len) { g_sink = data[len - 1]; }

double CodecMBps() {
    wfec_code* code = wfec_new(16, 19);
    std::mt19937 rng(1);
    std::vector<std::vector<uint8_t>> src(16, std::vector<uint8_t>(1000));
    std::vector<const uint8_t*> ptrs;
    for (auto& s : src) {
        for (auto& b : s) b = uint8_t(rng());
        ptrs.push_back(s.data());
    }
    std::vector<uint8_t> out(1000);
    const int groups = 20000;
    const auto t0 = Clock::now();
    for (int g = 0; g < groups; ++g) {
        wfec_encode(code, ptrs.data(), out.data(), 16 + g % 3, 1000);
        g_sink = out[g % 1000];
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    wfec_free(code);
    return groups * 16.0 * 1000 / s / 1e6;  // source bytes covered per second
}

double StreamMBps(size_t sampleLen) {
    std::mt19937 rng(2);
    std::vector<uint8_t> sample(sampleLen);
    for (auto& b : sample) b = uint8_t(rng());
    sample[0] = sample[1] = sample[2] = 0;
    sample[3] = 1;
    FecSetDataUnitCallback(0, DropUnit);
    FecCreate(0, FEC_MEDIA_VIDEO, 16, 3);
    const size_t total = 200u << 20;
    const size_t count = std::max<size_t>(1, total / sampleLen);
    const auto t0 = Clock::now();
    for (size_t n = 0; n < count; ++n)
        FecWriteSample(0, FEC_MEDIA_VIDEO, n % 30 == 0, sample.data(), int32_t(sampleLen), 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    FecDestroy(0);
    return double(count) * double(sampleLen) / s / 1e6;
}

}  // namespace

int main() {
    const int runs = 7;
    std::vector<double> codec, s20, s200;
    for (int r = 0; r < runs; ++r) {
        codec.push_back(CodecMBps());
        s20.push_back(StreamMBps(20 * 1000));
        s200.push_back(StreamMBps(200 * 1000));
    }
    const double m20 = Median(s20), m200 = Median(s200);
    std::printf("wfec_encode k16, one parity row, 1000-byte frames: %8.1f MB/s of source data\n", Median(codec));
    std::printf("stream, 20 KB video samples:                       %8.1f MB/s of sample data\n", m20);
    std::printf("stream, 200 KB video samples:                      %8.1f MB/s of sample data\n", m200);
    // 20 Mbit/s of video = 2.5 MB/s of sample data
    std::printf("share of one core at 20 Mbit/s: %.3f %% (20 KB samples), %.3f %% (200 KB samples)\n",
                2.5 / m20 * 100.0, 2.5 / m200 * 100.0);
    return 0;
}
