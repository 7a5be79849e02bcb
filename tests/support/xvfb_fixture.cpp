/*
 * Runs an Xvfb server as a child process for a test and keeps one xcb connection to it for
 * drawing, moving the pointer and setting the cursor. Starting spawns the server, learns its
 * display number (from a pipe, or from the fixed number asked for) and connects; on failure the
 * reason is left in error_ and the child is ended. The drawing methods finish with Sync, so their
 * effect is in place when they return true. The DISPLAY variable is process-wide, so its old value
 * is saved before a change and put back later.
 */
#include "xvfb_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
// xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

bool WaitExit(pid_t pid, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended; otherwise
        // the loop would run until the timeout.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

XvfbServer::XvfbServer(const XvfbOptions& opt) : opt_(opt) {
    // Servers started side by side by parallel tests can race for one display number; the
    // loser ends at once, and a second try gets another number.
    for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
        error_.clear();
        StartOnce();
    }
}

void XvfbServer::StartOnce() {
    const XvfbOptions& opt = opt_;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The server writes its display number into fd 3 (or 4) of its own.
    int childFd = fds[1] == 3 ? 4 : 3;
    std::vector<std::string> args = {"Xvfb"};
    if (opt.display >= 0) {
        // ":N" in place of "-displayfd fd"; the server reports nothing, it is polled below.
        // A number with a lock or socket file is taken (a client would reach that server).
        int n = opt.display + fixedTries_++;
        // fixedTries_ outlives this call, so a retry moves on: if the last attempt used 90, the
        // next starts looking at 91. Numbers found taken are used up in the same way.
        while (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
               access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
            n = opt.display + fixedTries_++;
        args.push_back(":" + std::to_string(n));
    } else {
        args.insert(args.end(), {"-displayfd", std::to_string(childFd)});
    }
    args.insert(args.end(), {"-screen", "0",
                             std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x" +
                                 std::to_string(opt.depth),
                             "-noreset", "-nolisten", "tcp"});
    args.insert(args.end(), opt.extraArgs.begin(), opt.extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec; dup2 gives the child a copy without that flag, which
    // survives the exec. childFd differs from fds[1] because a dup2 onto the same number need not
    // clear the flag.
    posix_spawn_file_actions_adddup2(&fa, fds[1], childFd);
    if (!getenv("PLX_XVFB_VERBOSE")) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, the read below sees the end of the pipe when
    // the server dies, instead of waiting for the full timeout.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        error_ = std::string("cannot start Xvfb: ") + strerror(rc);
        return;
    }
    pid_ = pid;

    if (opt.display >= 0) {
        close(fds[0]);
        display_ = args[1];
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.startTimeoutSec);
        int status = 0;
        // The server may need several tries before its socket exists. waitpid tells a server that
        // has already quit from one that is only slow, so the first case ends without using up the
        // timeout.
        while (!Connect()) {
            bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (ended || std::chrono::steady_clock::now() > end) {
                error_ = "Xvfb did not come up on " + display_ + " (taken?)";
                if (ended) pid_ = -1;  // reaped: nothing left to kill
                Kill();
                display_.clear();
                return;
            }
            usleep(50000);
        }
        return;
    }
    std::string number;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration<double>(opt.startTimeoutSec);
    bool done = false;
    while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server ended before it was ready
        // The number can arrive in pieces, so digits are gathered across reads until the line
        // break: "1" and then "07\n" give "107".
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') done = true;
            else if (buf[i] >= '0' && buf[i] <= '9') number += buf[i];
        }
    }
    close(fds[0]);
    if (!done || number.empty()) {
        error_ = "Xvfb did not report a display number";
        Kill();
        return;
    }
    display_ = ":" + number;
    if (!Connect()) {
        error_ = "Xvfb does not answer on " + display_;
        Kill();
        display_.clear();
    }
}

XvfbServer::~XvfbServer() {
    RestoreDisplayEnv();
    Kill();
}

bool XvfbServer::Connect() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, and that object still has to be
    // disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    conn_ = c;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = s->root;
    rootDepth_ = s->root_depth;
    return Sync();
}

// Disconnects before the server is told to end, then allows it a bounded time after SIGTERM before
// using SIGKILL. The pid_ > 0 test matters: kill with -1 would signal every process the caller may
// signal. Resetting both members makes a second call do nothing.
void XvfbServer::Kill() {
    if (conn_) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!WaitExit(pid_, TimeBound(5.0))) {
            kill(pid_, SIGKILL);
            WaitExit(pid_, TimeBound(5.0));
        }
        pid_ = -1;
    }
}

void XvfbServer::SetDisplayEnv() {
    // Only the first call saves the old value; a second one would otherwise store this server's
    // own display as the value to restore.
    if (!envSaved_) {
        const char* old = getenv("DISPLAY");
        hadEnv_ = old != nullptr;
        oldEnv_ = old ? old : "";
        envSaved_ = true;
    }
    setenv("DISPLAY", display_.c_str(), 1);
}

void XvfbServer::RestoreDisplayEnv() {
    if (!envSaved_) return;
    if (hadEnv_) setenv("DISPLAY", oldEnv_.c_str(), 1);
    else unsetenv("DISPLAY");
    envSaved_ = false;
}

bool XvfbServer::Sync() {
    if (!conn_ || xcb_connection_has_error(conn_)) return false;
    // The focus itself is of no interest. The server handles a connection's requests in order, so
    // once this reply is here, the requests sent earlier have been processed.
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    return r != nullptr;
}

bool XvfbServer::PutRootImage(const uint32_t* pixels, int w, int h, int x, int y) {
    if (!conn_ || w <= 0 || h <= 0) return false;
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, root_, 0, nullptr);
    // Whole rows per request, within the server's request size.
    uint64_t maxBytes = static_cast<uint64_t>(xcb_get_maximum_request_length(conn_)) * 4;
    uint64_t rowBytes = static_cast<uint64_t>(w) * 4;
    // The 64 bytes leave room for the request header. With a limit of 262140 bytes and w = 1920, a
    // row takes 7680 bytes and 262076 / 7680 gives 34 rows per request. The result is then held
    // between 1 and 256.
    int rows = static_cast<int>((maxBytes - 64) / rowBytes);
    if (rows > 256) rows = 256;
    if (rows < 1) rows = 1;
    bool okAll = true;
    for (int r0 = 0; r0 < h; r0 += rows) {
        // The last band may be shorter: h = 600 with 256 rows per request goes out as 256, 256 and
        // 88.
        int n = h - r0 < rows ? h - r0 : rows;
        xcb_void_cookie_t ck = xcb_put_image_checked(
            conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc, static_cast<uint16_t>(w),
            static_cast<uint16_t>(n), static_cast<int16_t>(x), static_cast<int16_t>(y + r0), 0,
            rootDepth_, static_cast<uint32_t>(rowBytes * n),
            reinterpret_cast<const uint8_t*>(pixels + static_cast<size_t>(r0) * w));
        xcb_generic_error_t* e = xcb_request_check(conn_, ck);
        if (e) {
            okAll = false;
            free(e);
            break;
        }
    }
    xcb_free_gc(conn_, gc);
    return okAll && Sync();
}

bool XvfbServer::WarpPointer(int x, int y) {
    if (!conn_) return false;
    // With no source window the move does not depend on where the pointer is, and x and y are root
    // window coordinates.
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                     static_cast<int16_t>(y));
    return Sync();
}

bool XvfbServer::SetCursorImage(const uint32_t* argb, int w, int h, int xhot, int yhot) {
    if (!conn_ || w <= 0 || h <= 0) return false;
    // RENDER expects a client to negotiate the version before its other requests; no reply means
    // the cursor cannot be built.
    Reply<xcb_render_query_version_reply_t> ver(xcb_render_query_version_reply(
        conn_, xcb_render_query_version(conn_, 0, 11), nullptr));
    if (!ver) return false;
    Reply<xcb_render_query_pict_formats_reply_t> fmts(xcb_render_query_pict_formats_reply(
        conn_, xcb_render_query_pict_formats(conn_), nullptr));
    if (!fmts) return false;
    xcb_render_pictformat_t argbFormat = 0;
    // Looks for the 32-bit format whose channels match the caller's words, alpha in the top byte,
    // then red, green and blue: 0x80400000 is alpha 0x80 with red 0x40. Another channel order
    // would show wrong colours.
    for (auto it = xcb_render_query_pict_formats_formats_iterator(fmts.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t* f = it.data;
        const xcb_render_directformat_t& d = f->direct;
        if (f->type == XCB_RENDER_PICT_TYPE_DIRECT && f->depth == 32 && d.alpha_mask == 0xff &&
            d.alpha_shift == 24 && d.red_mask == 0xff && d.red_shift == 16 &&
            d.green_mask == 0xff && d.green_shift == 8 && d.blue_mask == 0xff &&
            d.blue_shift == 0) {
            argbFormat = f->id;
            break;
        }
    }
    if (!argbFormat) return false;

    xcb_pixmap_t pix = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, 32, pix, root_, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    // Created on the pixmap, not the root, because a graphics context only works with drawables of
    // its own depth, here 32.
    xcb_create_gc(conn_, gc, pix, 0, nullptr);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, static_cast<uint16_t>(w),
                  static_cast<uint16_t>(h), 0, 0, 0, 32, static_cast<uint32_t>(w * h * 4),
                  reinterpret_cast<const uint8_t*>(argb));
    xcb_render_picture_t pic = xcb_generate_id(conn_);
    xcb_render_create_picture(conn_, pic, pix, argbFormat, 0, nullptr);
    xcb_cursor_t cur = xcb_generate_id(conn_);
    xcb_render_create_cursor(conn_, cur, pic, static_cast<uint16_t>(xhot),
                             static_cast<uint16_t>(yhot));
    xcb_void_cookie_t ck =
        xcb_change_window_attributes_checked(conn_, root_, XCB_CW_CURSOR, &cur);
    xcb_generic_error_t* e = xcb_request_check(conn_, ck);
    // The cursor holds its own image by now, so the picture, context and pixmap it was made from
    // can go.
    xcb_render_free_picture(conn_, pic);
    xcb_free_gc(conn_, gc);
    xcb_free_pixmap(conn_, pix);
    if (cursor_) xcb_free_cursor(conn_, cursor_);
    cursor_ = cur;
    if (e) {
        free(e);
        return false;
    }
    return Sync();
}

// A null value removes DISPLAY for the scope. had_ keeps an unset variable apart from an empty
// one, so the destructor restores the right state. Nested scopes must end in reverse order.
ScopedDisplayEnv::ScopedDisplayEnv(const char* value) {
    const char* old = getenv("DISPLAY");
    had_ = old != nullptr;
    old_ = old ? old : "";
    if (value) setenv("DISPLAY", value, 1);
    else unsetenv("DISPLAY");
}

ScopedDisplayEnv::~ScopedDisplayEnv() {
    if (had_) setenv("DISPLAY", old_.c_str(), 1);
    else unsetenv("DISPLAY");
}

// Fills a w by h image, row after row, with colours computed from position and seed alone, so a
// test can produce the expected pixels again. Each channel wraps at 256 and the top byte stays 0.
// For x = 1, y = 2, seed 0: blue is 7 + 6 = 13, green is 1 ^ 2 = 3, red is 3 + 10 + 0 = 13, giving
// 0x0D030D; seed 1 gives 0x18080E.
std::vector<uint32_t> MakeTestPattern(int w, int h, uint32_t seed) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t b = (x * 7 + y * 3 + seed) & 0xff;
            uint32_t g = ((x ^ y) + seed * 5) & 0xff;
            uint32_t r = (x * 3 + y * 5 + (x * y >> 4) + seed * 11) & 0xff;
            px[static_cast<size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
        }
    }
    return px;
}
