// A private Xvfb for tests, and helpers that put known content on its screen.
//
// Usage:
//   XvfbOptions opt;                       // 1920x1080x24 by default
//   opt.width = 1366; opt.height = 768;
//   opt.extraArgs = {"-extension", "XFIXES"};   // optional: run without XFIXES
//   XvfbServer x(opt);                     // starts "Xvfb -displayfd ... -noreset -nolisten tcp"
//   ASSERT_TRUE(x.ok()) << x.error();
//   x.SetDisplayEnv();                     // DISPLAY=x.display(); restored by the destructor
//   x.PutRootImage(pixels.data(), w, h);   // B,G,R,X words (0x00RRGGBB) into the root window
//   x.SetCursorImage(argb, 32, 32, 4, 4);  // premultiplied ARGB cursor on the root window
//   x.WarpPointer(100, 50);
//
// The server picks a free display number itself (-displayfd), so tests and builds can run in
// parallel. -noreset keeps the pointer and the root window's content when clients leave.
// The destructor closes the helper connection, restores DISPLAY and kills the server.
// Needs the xcb-render library (linked into plx_testsupport by the vcap test fragment).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "timing.h"

struct xcb_connection_t;

struct XvfbOptions {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    std::vector<std::string> extraArgs;  // appended to the Xvfb command line
    double startTimeoutSec = TimeBound(20.0);
    // A fixed display number (tried upwards while taken) instead of the first free one. For
    // clients in another network namespace, which reach the server through its socket file:
    // a server started elsewhere with the first free number replaces the socket files of the
    // low numbers whose abstract sockets it does not see.
    int display = -1;
};

class XvfbServer {
public:
    XvfbServer() : XvfbServer(XvfbOptions()) {}
    explicit XvfbServer(const XvfbOptions& opt);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }
    int width() const { return opt_.width; }
    int height() const { return opt_.height; }

    // Sets DISPLAY to this server; the previous value comes back with RestoreDisplayEnv or
    // the destructor. Not thread-safe (setenv): call while the test runs no other thread.
    void SetDisplayEnv();
    void RestoreDisplayEnv();

    // Stops the server now (a test of a server that goes away); idempotent.
    void Kill();

    // Writes w x h pixels (words 0x00RRGGBB, i.e. bytes B,G,R,X) into the root window at
    // (x, y) and waits until the server has done it.
    bool PutRootImage(const uint32_t* pixels, int w, int h, int x = 0, int y = 0);
    // Moves the pointer to root coordinates (x, y) and waits until done.
    bool WarpPointer(int x, int y);
    // Makes a w x h ARGB cursor (words 0xAARRGGBB, colours premultiplied by alpha) with hot
    // spot (xhot, yhot) the root window's cursor, via the RENDER extension.
    bool SetCursorImage(const uint32_t* argb, int w, int h, int xhot, int yhot);
    // Round trip on the helper connection; false when the server is gone.
    bool Sync();

private:
    void StartOnce();
    bool Connect();

    XvfbOptions opt_;
    pid_t pid_ = -1;
    int fixedTries_ = 0;  // display numbers tried above XvfbOptions::display
    std::string display_;
    std::string error_;
    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    uint8_t rootDepth_ = 0;
    uint32_t cursor_ = 0;
    bool envSaved_ = false;
    bool hadEnv_ = false;
    std::string oldEnv_;
};

// Sets (value non-null) or unsets (null) DISPLAY for a scope, restoring it afterwards.
class ScopedDisplayEnv {
public:
    explicit ScopedDisplayEnv(const char* value);
    ~ScopedDisplayEnv();
    ScopedDisplayEnv(const ScopedDisplayEnv&) = delete;
    ScopedDisplayEnv& operator=(const ScopedDisplayEnv&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A deterministic, busy test picture of w x h words 0x00RRGGBB (every channel varies along
// both axes, so a misplaced pixel or a swapped channel shows).
std::vector<uint32_t> MakeTestPattern(int w, int h, uint32_t seed = 0);
