/*
 * Converts control-channel payloads between C++ values and the bytes on the wire, and maps message
 * ids to names. Most builders zero a byte-only struct, fill in its fields and copy it out whole,
 * so the reserved bytes go out as zeros; the encoder reset is written and read at fixed offsets
 * instead. Parsers check the id before they write any result, so a rejected payload leaves the
 * caller's struct as it was. Nothing here keeps state between calls.
 */
#include "ctrlmsg.h"

#include <time.h>

#include <cstring>

#include "textfield.h"

namespace {

struct MsgName {
    int32_t id;
    char name[64];
};

// Lookup order matters: EN_MSG_GREETING and EN_MSG_UNKNOW share 0x99 and the first wins.
const MsgName kMsgNames[21] = {
    {EN_MSG_VSTART_SHARE, "EN_MSG_VSTART_SHARE"},
    {EN_MSG_VSTOP_SHARE, "EN_MSG_VSTOP_SHARE"},
    {EN_MSG_ASTART_SHARE, "EN_MSG_ASTART_SHARE"},
    {EN_MSG_ASTOP_SHARE, "EN_MSG_ASTOP_SHARE"},
    {EN_MSG_QUIT, "EN_MSG_QUIT"},
    {EN_MSG_FULL_SCREEN, "EN_MSG_FULL_SCREEN"},
    {EN_MSG_CONNECTION_OVERFLOW, "EN_MSG_CONNECTION_OVERFLOW"},
    {EN_MSG_ENCODER_RESET, "EN_MSG_ENCODER_RESET"},
    {EN_MSG_HOSTINFO, "EN_MSG_HOSTINFO"},
    {EN_MSG_NET_RESTART, "EN_MSG_NET_RESTART"},
    {EN_MSG_FORCE_IFRAME, "EN_MSG_FORCE_IFRAME"},
    {EN_MSG_SENDER_SETUP, "EN_MSG_SENDER_SETUP"},
    {EN_MSG_SENDER_SETUP_RESP, "EN_MSG_SENDER_SETUP_RESP"},
    {EN_MSG_ROTATION, "EN_MSG_ROTATION"},
    {EN_MSG_PPT_FULLSCREEN, "EN_MSG_PPT_FULLSCREEN"},
    {EN_MSG_PPT_CMD, "EN_MSG_PPT_CMD"},
    {EN_MSG_NEED_INPUT_CODE, "EN_MSG_NEED_INPUT_CODE"},
    {EN_MSG_TICK, "EN_MSG_TICK"},
    {EN_MSG_GREETING, "EN_MSG_GREETING"},
    {EN_MSG_CAP_NEGOTIATE, "EN_MSG_CAP_NEGOTIATE"},
    {EN_MSG_UNKNOW, "EN_MSG_UNKNOW"},
};

// The shifts work on the unsigned value, so negative numbers travel as two's complement: -2 goes
// out as FE FF FF FF.
void PutLe32(uint8_t* p, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
int32_t GetLe32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                                (uint32_t(p[3]) << 24));
}

}  // namespace

// The returned text is static: it stays valid for the whole run and is not to be freed.
const char* GetMsgName(int id) {
    for (const MsgName& entry : kMsgNames)
        if (entry.id == id) return entry.name;
    return "";
}

int64_t GetCurSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The fraction is dropped, so readings at 5.9 s and 6.1 s differ by a full second.
    return static_cast<int64_t>(ts.tv_sec);
}

void BuildGreetingMsg(uint8_t out[GREETING_MSG_LEN], const char* text) {
    GreetingMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.ucMsgId = EN_MSG_GREETING;
    CopyPaddedField(msg.szText, GREETING_TEXT_LEN, text);
    msg.ucFecFlag = GREETING_FEC_FLAG;
    memcpy(out, &msg, sizeof msg);
}

// No length is passed and 17 bytes are always copied. With the zero-filled buffer, fields that did
// not arrive read as 0: after an 8-byte reply the port is set, while server type and FEC are 0.
int ParseGreetingReply(const uint8_t* reply, GreetingReplyInfo* info) {
    if (!reply || !info) return -1;
    GreetingReply r;
    memcpy(&r, reply, sizeof r);
    if (r.ucMsgId != EN_MSG_GREETING) return -1;
    // Bytes 00 01 1F 90 give 0x00011F90, of which 0x1F90, port 8080, is kept.
    info->usVideoPort = static_cast<uint16_t>(GetBe32(r.ucVideoPort) & 0xFFFFu);
    info->iSrvType = static_cast<int32_t>(GetBe32(r.ucSrvType));
    info->iFecEnable = r.ucFecFlag == GREETING_FEC_FLAG ? 1 : 0;
    return 0;
}

void BuildGreetingReply(uint8_t out[GREETING_REPLY_LEN], uint32_t videoPort, uint32_t srvType,
                        uint8_t fecByte) {
    GreetingReply r;
    memset(&r, 0, sizeof r);
    r.ucMsgId = EN_MSG_GREETING;
    PutBe32(r.ucVideoPort, videoPort);
    PutBe32(r.ucSrvType, srvType);
    r.ucFecFlag = fecByte;
    memcpy(out, &r, sizeof r);
}

void MakeHostInfoName(char out[HOSTINFO_NAME_LEN], const char* login) {
    memset(out, 0, HOSTINFO_NAME_LEN);
    if (!login) return;
    // The scan stops after 512 bytes, however long the login is.
    size_t len = strnlen(login, HOSTINFO_LOGIN_MAX);
    if (len >= HOSTINFO_LOGIN_MAX) return;
    // 26 kept bytes and the 4 of the suffix fill the 30-byte field exactly.
    if (len > HOSTINFO_LOGIN_KEEP) len = HOSTINFO_LOGIN_KEEP;
    memcpy(out, login, len);
    // Only the four characters are copied; after a 26-byte login the literal's NUL would land one
    // byte past the field. An empty login gives just "-WIN".
    memcpy(out + len, "-WIN", 4);
}

void BuildHostInfoMsg(uint8_t out[HOSTINFO_MSG_LEN], int32_t width, int32_t height,
                      const char name[HOSTINFO_NAME_LEN], const char* pin) {
    HostInfoMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.ucMsgId = EN_MSG_HOSTINFO;
    PutLe32(msg.ucWidth, width);
    PutLe32(msg.ucHeight, height);
    // The whole field is copied, not a string up to its NUL, so the caller must supply 30 readable
    // bytes, as MakeHostInfoName fills them.
    if (name) memcpy(msg.szHostName, name, HOSTINFO_NAME_LEN);
    if (pin) memcpy(msg.ucPin, pin, HOSTINFO_PIN_LEN);
    memcpy(out, &msg, sizeof msg);
}

int ParseHostInfoMsg(const uint8_t* msg, size_t len, HostInfoFields* out) {
    // The length is tested before the first byte is read, so an empty payload is never touched.
    if (!msg || !out || len != HOSTINFO_MSG_LEN || msg[0] != EN_MSG_HOSTINFO) return -1;
    HostInfoMsg m;
    memcpy(&m, msg, sizeof m);
    out->iWidth = GetLe32(m.ucWidth);
    out->iHeight = GetLe32(m.ucHeight);
    out->iReserved = GetLe32(m.ucZero0);
    memcpy(out->szName, m.szHostName, HOSTINFO_NAME_LEN);
    // szName is one byte longer than the wire field, which leaves room for this NUL even after a
    // full 30-byte name.
    out->szName[HOSTINFO_NAME_LEN] = '\0';
    memcpy(out->szPin, m.ucPin, HOSTINFO_PIN_LEN);
    return 0;
}

void BuildEncoderResetMsg(uint8_t out[ENCODER_RESET_MSG_LEN], const EncoderResetFields* f) {
    memset(out, 0, ENCODER_RESET_MSG_LEN);
    out[0] = EN_MSG_ENCODER_RESET;
    // Without fields the message is still complete: the id followed by five zeros.
    if (!f) return;
    PutLe32(out + 1, f->iResolution);
    PutLe32(out + 5, f->iFrameRate);
    PutLe32(out + 9, f->iGop);
    PutLe32(out + 13, f->iRCType);
    PutLe32(out + 17, f->iRCValue);
}

int ParseEncoderResetMsg(const uint8_t* msg, size_t len, EncoderResetFields* out) {
    // Unlike the host information, a longer payload is accepted here and its bytes from 21 on are
    // ignored.
    if (!msg || !out || len < ENCODER_RESET_MSG_LEN || msg[0] != EN_MSG_ENCODER_RESET) return -1;
    out->iResolution = GetLe32(msg + 1);
    out->iFrameRate = GetLe32(msg + 5);
    out->iGop = GetLe32(msg + 9);
    out->iRCType = GetLe32(msg + 13);
    out->iRCValue = GetLe32(msg + 17);
    return 0;
}
