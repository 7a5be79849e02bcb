// The receiver-list file: the receivers that the user typed in by hand, kept between runs
// in PlorimaxBinPath("hostname.info") as JSON {"Dev_Num": n, "Devices": [{"name", "ipaddress"}]}.
// All calls come from the GUI thread; they must not overlap.
#pragma once

#include "CastDevice.h"

// Most receivers the writer writes; the reader also pads a short "Devices" up to this count.
#define DEVICE_LIST_MAX 1024

// Reads the file. n >= 1: a new array of n records in *out (the caller frees it with free);
// 0: no receivers; -1: failure. *out is unchanged unless n >= 1.
int CorvelinGetIPCastList(CastDevice** out);

// Saves n records (devices may be null when n is 0; the array stays the caller's). 0 saved,
// -1 not saved. After a read that could not take the file in (CorvelinGetIPCastList answered
// -1), the file is kept and the save refused unless `replaceUnread` is non-zero (the user
// changed the list); the unread file is then kept beside it as "hostname.info.bad".
int CorvelinSaveIPCastList(const CastDevice* devices, int n, int replaceUnread = 0);

// Makes sure the file exists, then WriteDevsToFile. 0 or -1.
int saveDeviceList(const CastDevice* devices, int n);

// The body of CorvelinGetIPCastList.
int getDeviceList(CastDevice** out);

// Writes n records to the file at `path` (0 or fewer: the empty list; more than
// DEVICE_LIST_MAX are refused). 0 written, -1 not.
int WriteDevsToFile(const char* path, const CastDevice* devices, int n);

// Reads the file at `path`; answers as CorvelinGetIPCastList. A file that is not a receiver
// list is kept as `path`.bad and replaced by the empty list. Another user's file or anything
// but a regular file reads as no receivers and is left alone; a file that cannot be read
// (or is over the reader's cap) answers -1 and is left alone.
int ReadDevsFromFile(const char* path, CastDevice** out);
