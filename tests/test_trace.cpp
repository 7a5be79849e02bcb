#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "trace.h"

namespace {
void Collect(const char* text, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}
}  // namespace

TEST(Trace, TagCarriesBaseNameFunctionAndLine) {
    std::vector<std::string> lines;
    TraceSetHook(Collect, &lines);
    int line = __LINE__ + 1;
    TRACE("value %d\n", 42);
    TracePlain("plain %s\n", "text");
    TraceSetHook(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[test_trace.cpp:TestBody]-" + std::to_string(line) + ": value 42\n");
    EXPECT_EQ(lines[1], "plain text\n");
}

TEST(Trace, LongMessagesAreNotCut) {
    std::vector<std::string> lines;
    TraceSetHook(Collect, &lines);
    std::string big(5000, 'x');
    TRACE("%s|\n", big.c_str());
    TraceSetHook(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(big + "|\n"), std::string::npos);
}
