// Control messages of the receiver connection: the message ids with their names, the byte
// layouts of the greeting request and reply, the host information and the encoder reset,
// and the seconds clock of the keep-alive. Builders write whole payloads (no length prefix:
// the socket layer frames them); parsers read payloads as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>

// Big-endian 32-bit words, as the control channel and the media headers carry them.
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

enum EN_MSG_TYPE {
    EN_MSG_VSTART_SHARE = 0x13,
    EN_MSG_VSTOP_SHARE = 0x14,
    EN_MSG_ASTART_SHARE = 0x15,
    EN_MSG_ASTOP_SHARE = 0x16,
    EN_MSG_QUIT = 0x17,
    EN_MSG_FULL_SCREEN = 0x18,
    EN_MSG_CONNECTION_OVERFLOW = 0x19,
    EN_MSG_ENCODER_RESET = 0x20,
    EN_MSG_HOSTINFO = 0x30,
    EN_MSG_NET_RESTART = 0x31,
    EN_MSG_FORCE_IFRAME = 0x32,
    EN_MSG_SENDER_SETUP = 0x35,
    EN_MSG_SENDER_SETUP_RESP = 0x36,
    EN_MSG_ROTATION = 0x40,
    EN_MSG_PPT_FULLSCREEN = 0x41,
    EN_MSG_PPT_CMD = 0x50,
    EN_MSG_NEED_INPUT_CODE = 0x55,
    EN_MSG_TICK = 0x66,
    EN_MSG_GREETING = 0x99,
    EN_MSG_CAP_NEGOTIATE = 0x98,
    EN_MSG_UNKNOW = 0x99,
};

// Ports of the receiver.
enum {
    CTRL_SERVER_PORT = 10000,  // TCP control connection
    AUDIO_SERVER_PORT = 39999, // UDP audio
};

// Payload sizes.
enum {
    CTRL_MSG_MAX_LEN = 4092,       // longest payload the framing carries
    GREETING_MSG_LEN = 56,         // greeting request
    GREETING_REPLY_LEN = 17,       // buffer the greeting reply is read into
    GREETING_TEXT_LEN = 16,        // text field of the greeting request
    GREETING_FEC_FLAG = 0xFE,      // byte 24 of the request; byte 12 of a reply asking for FEC
    HOSTINFO_MSG_LEN = 73,         // host information
    HOSTINFO_NAME_LEN = 30,        // host-name field of the host information
    HOSTINFO_PIN_LEN = 4,          // PIN field of the host information
    HOSTINFO_LOGIN_KEEP = 26,      // bytes of the login name kept in the host name
    HOSTINFO_LOGIN_MAX = 512,      // a login name this long or longer gives an empty host name
    ENCODER_RESET_MSG_LEN = 21,    // encoder reset
};

// The payload layouts, byte by byte (multi-byte numbers as bytes in the order they travel:
// big-endian in the greeting reply, little-endian in the host information).
struct GreetingMsg {
    uint8_t ucMsgId;                         // EN_MSG_GREETING
    uint8_t ucZero0;
    char szText[GREETING_TEXT_LEN];          // NUL-padded
    uint8_t ucZero1[6];
    uint8_t ucFecFlag;                       // GREETING_FEC_FLAG
    uint8_t ucZero2[31];
};
static_assert(sizeof(GreetingMsg) == GREETING_MSG_LEN && offsetof(GreetingMsg, ucFecFlag) == 24,
              "greeting request: 56 bytes, the FEC byte at 24");

struct GreetingReply {
    uint8_t ucMsgId;                         // EN_MSG_GREETING
    uint8_t ucUnused0[3];
    uint8_t ucVideoPort[4];                  // big-endian; the low 16 bits count
    uint8_t ucSrvType[4];                    // big-endian
    uint8_t ucFecFlag;                       // GREETING_FEC_FLAG: FEC datagrams
    uint8_t ucUnused1[4];
};
static_assert(sizeof(GreetingReply) == GREETING_REPLY_LEN && offsetof(GreetingReply, ucFecFlag) == 12,
              "greeting reply: 17 bytes, the FEC byte at 12");

struct HostInfoMsg {
    uint8_t ucMsgId;                         // EN_MSG_HOSTINFO
    uint8_t ucWidth[4];                      // little-endian
    uint8_t ucHeight[4];                     // little-endian
    uint8_t ucZero0[4];
    char szHostName[HOSTINFO_NAME_LEN];      // NUL-padded; a 30-byte name has no NUL
    uint8_t ucPin[HOSTINFO_PIN_LEN];
    uint8_t ucZero1[26];
};
static_assert(sizeof(HostInfoMsg) == HOSTINFO_MSG_LEN && offsetof(HostInfoMsg, szHostName) == 13 &&
                  offsetof(HostInfoMsg, ucPin) == 43,
              "host information: 73 bytes, the name at 13, the PIN at 43");

// Name of the first id-table entry with this id; "" when none. Never fails.
const char* GetMsgName(int id);

// Whole seconds of a clock that never steps backwards or jumps with the wall clock; the one
// time base of the keep-alive and of the receiver timeout.
int64_t GetCurSeconds();

// Greeting request: 0x99, 0, the 16-byte text (NUL-padded; null gives zeros), 6 zeros,
// 0xFE, 31 zeros. Writes GREETING_MSG_LEN bytes.
void BuildGreetingMsg(uint8_t out[GREETING_MSG_LEN], const char* text);

// What the sender takes from a greeting reply.
struct GreetingReplyInfo {
    uint16_t usVideoPort;  // low 16 bits of bytes 4..7 (big-endian)
    int32_t iSrvType;      // bytes 8..11 (big-endian)
    int32_t iFecEnable;    // 1 when byte 12 is 0xFE, else 0
};

// Reads a reply held in a zero-filled buffer of at least GREETING_REPLY_LEN bytes.
// 0 when byte 0 is 0x99 (info filled), -1 otherwise (not the reply; info untouched).
int ParseGreetingReply(const uint8_t* reply, GreetingReplyInfo* info);

// The receiver's side: 0x99, 3 zeros, video port and server type big-endian, the FEC byte,
// 4 zeros. Writes GREETING_REPLY_LEN bytes.
void BuildGreetingReply(uint8_t out[GREETING_REPLY_LEN], uint32_t videoPort, uint32_t srvType,
                        uint8_t fecByte);

// Host name of the host information from a login name: its first 26 bytes followed by
// "-WIN", NUL-padded to 30 bytes (a 30-byte name has no NUL); all zeros when the login is
// null or HOSTINFO_LOGIN_MAX bytes or longer.
void MakeHostInfoName(char out[HOSTINFO_NAME_LEN], const char* login);

// Host information: 0x30, width and height little-endian, 4 zeros, the 30-byte name field as
// given, the 4 PIN bytes (null gives zeros), 26 zeros. Writes HOSTINFO_MSG_LEN bytes.
void BuildHostInfoMsg(uint8_t out[HOSTINFO_MSG_LEN], int32_t width, int32_t height,
                      const char name[HOSTINFO_NAME_LEN], const char* pin);

struct HostInfoFields {
    int32_t iWidth;
    int32_t iHeight;
    int32_t iReserved;                   // bytes 9..12, 0 from the sender
    char szName[HOSTINFO_NAME_LEN + 1];  // the name field, always NUL-terminated here
    uint8_t szPin[HOSTINFO_PIN_LEN];
};

// 0 when the payload is a whole host information (id 0x30, HOSTINFO_MSG_LEN bytes), else -1.
int ParseHostInfoMsg(const uint8_t* msg, size_t len, HostInfoFields* out);

// The five numbers of an encoder reset, in the order they travel (the layout of
// VidResetParam).
struct EncoderResetFields {
    int32_t iResolution;
    int32_t iFrameRate;
    int32_t iGop;
    int32_t iRCType;
    int32_t iRCValue;
};

// Encoder reset: 0x20 and the five numbers little-endian. Writes ENCODER_RESET_MSG_LEN bytes.
void BuildEncoderResetMsg(uint8_t out[ENCODER_RESET_MSG_LEN], const EncoderResetFields* f);

// 0 when the payload is id 0x20 with at least ENCODER_RESET_MSG_LEN bytes, else -1.
int ParseEncoderResetMsg(const uint8_t* msg, size_t len, EncoderResetFields* out);
