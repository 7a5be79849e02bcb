// The stand-in receiver's report as JSON, for the test_receiver program and for logs.
#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "receiver.h"

namespace {

// Turns a ReceiverReport into printed JSON text. Every object, array and string built here ends up
// attached to one root, so deleting that root through JsonDeleter frees the whole tree. The
// helpers format single messages and bytes, while ReceiverReportToJson fills the control, video
// and audio sections and then the violations. Nothing here takes a lock, so the report passed in
// has to be a copy that no other thread is changing.
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Two lowercase digits per byte without separators: {0x99, 0x0a} gives "990a". max counts input
// bytes, not digits, and longer input is cut without a mark.
std::string Hex(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// The object returned has no owner yet; the caller must attach it to the tree or delete it.
cJSON* Record(const ControlRecord& r) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "connection", r.connection);
    cJSON_AddNumberToObject(o, "at", r.at);
    // "0x", two digits and the terminator need 5 of the 8 bytes. An empty payload also shows as
    // 0x00, and its length of 0 tells it from a real message with id 0.
    char id[8];
    snprintf(id, sizeof id, "0x%02x", r.Id());
    cJSON_AddStringToObject(o, "id", id);
    cJSON_AddStringToObject(o, "name", GetMsgName(r.Id()));
    // This is the full size, while "bytes" stops after 80 bytes (160 digits), so a length above 80
    // shows that the dump is cut.
    cJSON_AddNumberToObject(o, "length", static_cast<double>(r.payload.size()));
    cJSON_AddStringToObject(o, "bytes", Hex(r.payload, 80).c_str());
    return o;
}

}  // namespace

std::string ReceiverReportToJson(const ReceiverReport& r) {
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_CreateObject());
    cJSON* j = root.get();
    // The pointer returned is borrowed: the new object already belongs to the root and must not be
    // deleted on its own.
    cJSON* control = cJSON_AddObjectToObject(j, "control");
    cJSON_AddNumberToObject(control, "connections", r.connections);
    cJSON_AddNumberToObject(control, "peerCloses", r.peerCloses);
    cJSON_AddNumberToObject(control, "greetings", r.greetings);
    cJSON_AddNumberToObject(control, "replies", r.replies);
    cJSON_AddNumberToObject(control, "preRepliesSent", r.preRepliesSent);
    cJSON_AddNumberToObject(control, "ticksSent", r.ticksSent);
    cJSON_AddNumberToObject(control, "messagesSent", r.messagesSent);
    cJSON_AddBoolToObject(control, "connected", r.connected);
    cJSON* msgs = cJSON_AddArrayToObject(control, "messages");
    for (const auto& m : r.messages) cJSON_AddItemToArray(msgs, Record(m));
    cJSON* infos = cJSON_AddArrayToObject(control, "hostInfos");
    for (const auto& h : r.hostInfos) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "connection", h.connection);
        cJSON_AddNumberToObject(o, "at", h.at);
        cJSON_AddNumberToObject(o, "width", h.fields.iWidth);
        cJSON_AddNumberToObject(o, "height", h.fields.iHeight);
        cJSON_AddStringToObject(o, "name", h.fields.szName);
        // Exactly 4 raw bytes go out as 8 hex digits, so the field needs no terminator and may
        // hold zero or unprintable bytes.
        cJSON_AddStringToObject(o, "pin", Hex(std::vector<uint8_t>(h.fields.szPin, h.fields.szPin + 4), 4).c_str());
        cJSON_AddItemToArray(infos, o);
    }
    cJSON* video = cJSON_AddObjectToObject(j, "video");
    cJSON_AddBoolToObject(video, "fec", r.fec);
    // cJSON keeps numbers as double, hence the casts of the 64-bit counters; values are exact up
    // to 2^53.
    cJSON_AddNumberToObject(video, "datagrams", static_cast<double>(r.videoDatagrams));
    cJSON_AddNumberToObject(video, "bytes", static_cast<double>(r.videoBytes));
    cJSON_AddNumberToObject(video, "rtpPackets", static_cast<double>(r.rtpPackets));
    cJSON_AddNumberToObject(video, "fragments", static_cast<double>(r.fragments));
    cJSON_AddNumberToObject(video, "fecDatagrams", static_cast<double>(r.fecDatagrams));
    cJSON_AddNumberToObject(video, "fecDropped", static_cast<double>(r.fecDropped));
    cJSON_AddNumberToObject(video, "nalUnits", static_cast<double>(r.nalUnits));
    cJSON_AddNumberToObject(video, "keyUnits", static_cast<double>(r.keyUnits));
    cJSON_AddNumberToObject(video, "accessUnits", static_cast<double>(r.accessUnits));
    cJSON_AddNumberToObject(video, "sequenceGaps", static_cast<double>(r.videoSequenceGaps));
    cJSON_AddNumberToObject(video, "ssrcChanges", static_cast<double>(r.ssrcChanges));
    cJSON_AddNumberToObject(video, "picturesDecoded", static_cast<double>(r.picturesDecoded));
    cJSON_AddNumberToObject(video, "decodeErrors", static_cast<double>(r.decodeErrors));
    cJSON_AddNumberToObject(video, "width", r.width);
    cJSON_AddNumberToObject(video, "height", r.height);
    cJSON* audio = cJSON_AddObjectToObject(j, "audio");
    cJSON_AddNumberToObject(audio, "packets", static_cast<double>(r.audioPackets));
    cJSON_AddNumberToObject(audio, "sequenceGaps", static_cast<double>(r.audioSequenceGaps));
    cJSON_AddNumberToObject(audio, "pcmBytes", static_cast<double>(r.pcmBytes));
    cJSON_AddNumberToObject(j, "violationCount", static_cast<double>(r.violationCount));
    cJSON* v = cJSON_AddArrayToObject(j, "violations");
    for (const auto& s : r.violations) cJSON_AddItemToArray(v, cJSON_CreateString(s.c_str()));
    // cJSON_Print returns a buffer separate from the tree, which must go back through cJSON_free.
    // It is null when printing fails, and the caller then still gets valid JSON, an empty object.
    std::unique_ptr<char, void (*)(void*)> text(cJSON_Print(j), cJSON_free);
    return text ? std::string(text.get()) : std::string("{}");
}
