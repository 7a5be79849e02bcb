// The receiver record that discovery and the receiver-list file hand to the receiver list
// model and back: both fields end with a zero byte within the field and are zero-filled
// behind the text.
#pragma once

typedef struct CastDevice {
    char name[256];      // UTF-8
    char ipaddress[16];  // dotted IPv4 text
} CastDevice;

static_assert(sizeof(CastDevice) == 272, "CastDevice is 272 bytes");
