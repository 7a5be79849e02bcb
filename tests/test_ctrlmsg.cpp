/*
 * Checks the builders and parsers of the control messages byte by byte, so a change in the wire
 * layout shows up as a failed comparison. Builders write into buffers mostly pre-filled with 0xAA,
 * and the result is compared with bytes spelled out by hand; parsers then get built or hand-made
 * messages and must return 0, or -1 for a wrong id or a short length. Byte order differs by
 * message: the greeting reply carries its numbers big-endian, host information and encoder reset
 * little-endian.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctrlmsg.h"

namespace {
// Vectors let EXPECT_EQ compare contents and print the bytes on a mismatch; raw arrays would
// compare as pointers.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
}  // namespace

TEST(CtrlMsg, NameLookupTakesTheFirstEntryAndKnowsNoOthers) {
    struct Case {
        int id;
        const char* name;
    } cases[] = {
        {0x99, "EN_MSG_GREETING"},       {0x17, "EN_MSG_QUIT"},
        {0x13, "EN_MSG_VSTART_SHARE"},   {0x20, "EN_MSG_ENCODER_RESET"},
        {0x55, "EN_MSG_NEED_INPUT_CODE"}, {0x66, "EN_MSG_TICK"},
        {0x98, "EN_MSG_CAP_NEGOTIATE"},  {0x36, "EN_MSG_SENDER_SETUP_RESP"},
        {0, ""},                         {0x42, ""},
        {0x07, ""},                      {-1, ""},
        {0x199, ""},
    };
    // An unknown id must give an empty string, not null, which EXPECT_STREQ tells apart. 0x199
    // shares its low byte with 0x99, so a lookup that cut the id to one byte would fail here.
    for (const Case& c : cases) EXPECT_STREQ(GetMsgName(c.id), c.name) << std::hex << c.id;
}

TEST(CtrlMsg, SecondsClockIsMonotonic) {
    int64_t a = GetCurSeconds();
    int64_t b = GetCurSeconds();
    // Equality is allowed because both calls usually fall within the same second.
    EXPECT_GE(b, a);
    EXPECT_GE(a, 0);
}

TEST(CtrlMsg, GreetingRequestLayout) {
    uint8_t msg[GREETING_MSG_LEN];
    // The non-zero fill exposes any byte the builder leaves unwritten.
    memset(msg, 0xAA, sizeof msg);
    BuildGreetingMsg(msg, "");
    std::vector<uint8_t> want(56, 0);
    want[0] = 0x99;
    want[24] = 0xFE;
    EXPECT_EQ(Bytes(msg, sizeof msg), want);

    // the text field holds at most 16 bytes and never runs into byte 18
    BuildGreetingMsg(msg, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 2), 16), "abcdefghijklmnop");
    for (int i = 18; i < 24; ++i) EXPECT_EQ(msg[i], 0) << i;
    EXPECT_EQ(msg[24], 0xFE);
    // The buffer still holds the 16 letters, so this also proves that a null text clears the old
    // field, just as "" does.
    BuildGreetingMsg(msg, nullptr);
    EXPECT_EQ(Bytes(msg, sizeof msg), want);
}

TEST(CtrlMsg, GreetingReplyPortServerTypeAndFec) {
    struct Case {
        uint8_t port[4];
        uint8_t fec;
        uint16_t wantPort;
        int wantFec;
    } cases[] = {
        {{0x00, 0x00, 0x27, 0x10}, 0xFE, 10000, 1},
        {{0x00, 0x01, 0x27, 0x10}, 0xFF, 10000, 0},  // only the low 16 bits count
        {{0x00, 0x00, 0xFF, 0xFF}, 0x00, 65535, 0},
        {{0xFF, 0xFF, 0x00, 0x00}, 0x01, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t reply[GREETING_REPLY_LEN] = {0x99};
        memcpy(reply + 4, c.port, 4);
        // Bytes 8 to 11 become 80 00 00 05, read big-endian as 0x80000005, which is negative in
        // the signed field.
        reply[8] = 0x80;  // server type stored as a signed value
        reply[11] = 0x05;
        reply[12] = c.fec;
        GreetingReplyInfo info{};
        ASSERT_EQ(ParseGreetingReply(reply, &info), 0);
        EXPECT_EQ(info.usVideoPort, c.wantPort);
        EXPECT_EQ(info.iFecEnable, c.wantFec);
        EXPECT_EQ(info.iSrvType, static_cast<int32_t>(0x80000005u));
    }
    uint8_t tick[GREETING_REPLY_LEN] = {0x66};
    GreetingReplyInfo info{1, 2, 3};
    EXPECT_EQ(ParseGreetingReply(tick, &info), -1);
    EXPECT_EQ(info.usVideoPort, 1);  // untouched

    uint8_t built[GREETING_REPLY_LEN];
    // The builder sends all 32 bits of the port, 00 01 27 10, while the parser keeps only 0x2710,
    // or 10000.
    BuildGreetingReply(built, 0x00012710, 7, 0xFE);
    const uint8_t want[GREETING_REPLY_LEN] = {0x99, 0, 0, 0, 0x00, 0x01, 0x27, 0x10, 0, 0, 0, 7,
                                              0xFE, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(built, sizeof built), Bytes(want, sizeof want));
}

TEST(CtrlMsg, HostNameFromLogin) {
    char name[HOSTINFO_NAME_LEN];
    MakeHostInfoName(name, "alice");
    std::string alice("alice-WIN");
    alice.resize(30, '\0');
    EXPECT_EQ(std::string(name, 30), alice);

    std::string forty(40, 'x');
    for (int i = 0; i < 40; ++i) forty[i] = static_cast<char>('a' + i % 26);
    MakeHostInfoName(name, forty.c_str());
    // 26 login characters plus the four of "-WIN" fill the 30 bytes exactly, so readers must go by
    // length.
    EXPECT_EQ(std::string(name, 30), forty.substr(0, 26) + "-WIN");  // no NUL in the field

    std::string exact(26, 'q');
    MakeHostInfoName(name, exact.c_str());
    EXPECT_EQ(std::string(name, 30), exact + "-WIN");

    // 511 characters is the longest login still accepted and cut to 26; at 512 the whole field
    // turns to zeros, as for null. An empty login still gets the suffix.
    MakeHostInfoName(name, std::string(511, 'z').c_str());
    EXPECT_EQ(std::string(name, 30), std::string(26, 'z') + "-WIN");
    for (const char* empty : {static_cast<const char*>(nullptr)}) {
        MakeHostInfoName(name, empty);
        EXPECT_EQ(std::string(name, 30), std::string(30, '\0'));
    }
    MakeHostInfoName(name, std::string(512, 'z').c_str());
    EXPECT_EQ(std::string(name, 30), std::string(30, '\0'));
    MakeHostInfoName(name, "");
    EXPECT_EQ(std::string(name, 30), std::string("-WIN") + std::string(26, '\0'));
}

TEST(CtrlMsg, HostInformationBytes) {
    char name[HOSTINFO_NAME_LEN];
    MakeHostInfoName(name, "alice");
    uint8_t msg[HOSTINFO_MSG_LEN];
    memset(msg, 0xAA, sizeof msg);
    BuildHostInfoMsg(msg, 1920, 1080, name, nullptr);
    // Id, then width 1920 = 0x0780 as 80 07 00 00, height 1080 = 0x0438 as 38 04 00 00, and four
    // reserved zero bytes. The name starts at 13 and the PIN at 43.
    const uint8_t head[13] = {0x30, 0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(msg, 13), Bytes(head, 13));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 13), 30), std::string(name, 30));
    for (int i = 43; i < 73; ++i) EXPECT_EQ(msg[i], 0) << i;  // no PIN, zero tail

    // The PIN is a fixed four-byte field without terminator, so a shorter one is padded with
    // zeros.
    const char pin2[4] = {'4', '2', 0, 0};
    BuildHostInfoMsg(msg, 1280, 720, name, pin2);
    EXPECT_EQ(msg[43], '4');
    EXPECT_EQ(msg[44], '2');
    EXPECT_EQ(msg[45], 0);
    EXPECT_EQ(msg[46], 0);
    for (int i = 47; i < 73; ++i) EXPECT_EQ(msg[i], 0) << i;

    HostInfoFields f{};
    ASSERT_EQ(ParseHostInfoMsg(msg, sizeof msg, &f), 0);
    EXPECT_EQ(f.iWidth, 1280);
    EXPECT_EQ(f.iHeight, 720);
    EXPECT_EQ(f.iReserved, 0);
    EXPECT_STREQ(f.szName, "alice-WIN");
    EXPECT_EQ(memcmp(f.szPin, pin2, 4), 0);

    // a full 30-byte name still parses to a terminated string
    std::string full(26, 'n');
    MakeHostInfoName(name, full.c_str());
    BuildHostInfoMsg(msg, 1, 2, name, "1234");
    ASSERT_EQ(ParseHostInfoMsg(msg, sizeof msg, &f), 0);
    EXPECT_EQ(std::string(f.szName), full + "-WIN");
    EXPECT_EQ(memcmp(f.szPin, "1234", 4), 0);

    // One byte short is refused even though the id is right; below, a full length with a wrong id
    // is refused too.
    EXPECT_EQ(ParseHostInfoMsg(msg, sizeof msg - 1, &f), -1);
    msg[0] = 0x31;
    EXPECT_EQ(ParseHostInfoMsg(msg, sizeof msg, &f), -1);
}

TEST(CtrlMsg, EncoderResetIsLittleEndianInTravelOrder) {
    EncoderResetFields in{6, 60, 120, 55, -2};
    uint8_t msg[ENCODER_RESET_MSG_LEN];
    BuildEncoderResetMsg(msg, &in);
    // Each field takes four bytes after the id, low byte first; -2 travels as FE FF FF FF and must
    // come back negative.
    const uint8_t want[21] = {0x20, 6, 0, 0, 0, 60, 0, 0, 0, 120, 0, 0, 0,
                              55,   0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(msg, 21), Bytes(want, 21));
    EncoderResetFields out{};
    ASSERT_EQ(ParseEncoderResetMsg(msg, sizeof msg, &out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
    EXPECT_EQ(ParseEncoderResetMsg(msg, 20, &out), -1);  // the handler needs all 21
    msg[0] = 0x21;
    EXPECT_EQ(ParseEncoderResetMsg(msg, sizeof msg, &out), -1);
}
