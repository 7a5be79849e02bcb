// Receiver discovery: browses mDNS for "_talvo._tcp" over IPv4 with an embedded avahi-core
// server for at most five seconds and hands back the receivers found.
#pragma once

#include "CastDevice.h"

// n >= 1: the number of receivers found, the array stored in *out (the caller frees it with
// free; it may have room for more records than n). 0: none found; -1: the search could not
// be set up. *out is unchanged unless n >= 1. Blocks up to about five seconds.
int DeviceSearchByAavahi(CastDevice** out);

// The sender core's entry: DeviceSearchByAavahi, answer and array passed on unchanged.
int CorvelinSearchDevices(CastDevice** out);
