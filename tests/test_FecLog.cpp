// The FEC log sink's install rules. The sink is process-wide and the first one installed stays,
// so this binary holds nothing but these steps, in order, in one test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "FecStream.h"

namespace {

std::vector<std::string> g_first, g_second;

void Append(std::vector<std::string>& to, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    to.push_back(buf);
}
void FirstSink(int32_t level, const char* fmt, ...) {
    EXPECT_EQ(level, 3);
    va_list ap;
    va_start(ap, fmt);
    Append(g_first, fmt, ap);
    va_end(ap);
}
void SecondSink(int32_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Append(g_second, fmt, ap);
    va_end(ap);
}

TEST(FecLog, DroppedBeforeASinkThenFirstInstalledWins) {
    // the core's start-up order: create, callback, then the sink; creation messages never show
    ASSERT_EQ(FecCreate(0, FEC_MEDIA_VIDEO, 16, 3), 0);
    uint8_t b[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    FecWriteSample(0, FEC_MEDIA_AUDIO, 1, b, 8, 0);  // an error message, dropped too
    FecSetLogCallback(nullptr);                        // installs nothing
    FecSetLogCallback(FirstSink);
    FecSetLogCallback(SecondSink);                     // ignored
    FecSetLogCallback(nullptr);                        // cannot remove the sink
    EXPECT_TRUE(g_first.empty());

    FecWriteSample(0, FEC_MEDIA_AUDIO, 1, b, 8, 0);
    ASSERT_EQ(FecDestroy(0), 0);
    EXPECT_EQ(g_first, (std::vector<std::string>{
                           "ERR:FecPacker::WriteAudioSample stmid[0] media type is not audio[2 0 0].\n",
                           "INF:FecPacker Destroy,type[2] to[0,0].\n"}));
    EXPECT_TRUE(g_second.empty());
}

}  // namespace
