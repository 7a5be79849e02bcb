/*
 * Grabs the root window of the default X display as I420 pictures with the mouse cursor drawn in.
 * Creation opens a connection and records the root window and the screen size. Each grab then asks
 * the server for the image, blends the cursor into the reply's own 4-byte pixels and converts the
 * result into the caller's buffer, which must hold XcbCapture_I420Size bytes. A cursor that cannot
 * be drawn does not fail a grab, an absent image does. The resolution query works apart from this,
 * on a connection it opens and closes itself.
 */
#include "XcbWrapper.h"

#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

#include <libyuv/convert.h>

#include "trace.h"

namespace {

// xcb allocates its replies with malloc, so they have to be released with free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Connects to the default display and finds its screen; null (connection closed) without one.
// The caller writes the failure, so that the trace names the function that was asked.
xcb_screen_t* ConnectScreen(xcb_connection_t** ppConn) {
    int screenNum = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNum);
    // A failed connect still returns an object, whose setup is null; it ends in the branch without
    // a screen, where xcb_disconnect releases it.
    const xcb_setup_t* setup = conn ? xcb_get_setup(conn) : nullptr;
    xcb_screen_t* screen = XcbCapture_FindScreen(setup, screenNum);
    if (!screen) {
        if (conn) xcb_disconnect(conn);
        *ppConn = nullptr;
        return nullptr;
    }
    *ppConn = conn;
    return screen;
}

// The planes lie back to back, as XcbCapture_I420Size counts them: for 5 x 3 pixels the chroma
// planes are 3 x 2, U starts at 15, V at 21 and the frame ends at 27.
int32_t ARGBToYuv420(const uint8_t* pArgb, int32_t w, int32_t h, uint8_t* pDst) {
    int32_t cw = (w + 1) / 2;
    int32_t ch = (h + 1) / 2;
    uint8_t* y = pDst;
    uint8_t* u = y + static_cast<int64_t>(w) * h;
    uint8_t* v = u + static_cast<int64_t>(cw) * ch;
    if (libyuv::ARGBToI420(pArgb, w * 4, y, w, u, cw, v, cw, w, h) != 0) {
        TRACE("video capture ARGBToI420 failed");
        return -1;
    }
    return 0;
}

// Blends the current cursor into the screen image; false when XFixes gives no answer.
bool DrawCursor(xcb_connection_t* conn, uint8_t* pScreen, int32_t w, int32_t h) {
    // A request of an absent extension would make xcb close the whole connection, so its
    // presence is checked first (xcb caches the answer).
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    // XFixes expects a client to exchange versions before it uses other requests.
    Reply<xcb_xfixes_query_version_reply_t> ver(xcb_xfixes_query_version_reply(
        conn, xcb_xfixes_query_version(conn, 6, 0), nullptr));
    if (!ver) return false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> cur(xcb_xfixes_get_cursor_image_reply(
        conn, xcb_xfixes_get_cursor_image(conn), nullptr));
    if (!cur) return true;
    const uint32_t* pixels = XcbCapture_CursorPixels(cur.get());
    if (!pixels) return true;
    // XFixes reports where the hot spot is, so its offset is taken off to get the top-left corner,
    // which can be negative near the left or top edge.
    XcbCapture_BlendCursor(pScreen, w, h, pixels, cur->width, cur->height, cur->x - cur->xhot,
                           cur->y - cur->yhot);
    return true;
}

}  // namespace

int64_t XcbCapture_I420Size(int32_t iWidth, int32_t iHeight) {
    if (iWidth <= 0 || iHeight <= 0) return -1;
    int64_t w = iWidth;
    int64_t h = iHeight;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

xcb_screen_t* XcbCapture_FindScreen(const xcb_setup_t* pSetup, int32_t iScreen) {
    if (!pSetup || iScreen < 0) return nullptr;
    // iScreen counts down to zero along the list: for 1 the second screen is returned, and a
    // number past the end gives null.
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(pSetup); it.rem; xcb_screen_next(&it)) {
        if (iScreen-- == 0) return it.data;
    }
    return nullptr;
}

int32_t XcbCapture_GetResolution(int32_t* piWidth, int32_t* piHeight) {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = ConnectScreen(&conn);
    if (!screen) {
        TRACE("get screen failed");
        return -1;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    TRACE("length:%d\n", xcb_setup_pixmap_formats_length(setup));
    int bpp = 0;
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            bpp = it.data->bits_per_pixel;
            break;
        }
    }
    TRACE("bpp:%d\n", bpp);
    // Read before the disconnect, because the screen record lies in memory that the connection
    // owns.
    int32_t w = screen->width_in_pixels;
    int32_t h = screen->height_in_pixels;
    if (piWidth) *piWidth = w;
    if (piHeight) *piHeight = h;
    xcb_disconnect(conn);
    TRACE("iWidth:%d iHeight:%d \n", w, h);
    return 0;
}

XcbCapture* XcbCapture_Create() {
    XcbCapture* cap = static_cast<XcbCapture*>(calloc(1, sizeof(XcbCapture)));
    if (!cap) {
        TRACE("Failed to allocate video captrue hanlder !");
        return nullptr;
    }
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = ConnectScreen(&conn);
    if (!screen) {
        TRACE("get screen failed");
        free(cap);
        return nullptr;
    }
    cap->pConn = conn;
    cap->uRoot = screen->root;
    cap->iWidth = screen->width_in_pixels;
    cap->iHeight = screen->height_in_pixels;
    return cap;
}

int32_t XcbCapture_GetYuvImg(XcbCapture* pCap, uint8_t* pDst) {
    if (!pCap || !pCap->pConn || !pDst) return -1;
    const int32_t w = pCap->iWidth;
    const int32_t h = pCap->iHeight;
    xcb_connection_t* conn = pCap->pConn;

    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pCap->uRoot, 0, 0,
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0xFFFFFFFFu),
        &err));
    bool failed = !img || err;
    free(err);
    // A screen of another pixel depth gives fewer than 4 bytes per pixel: not usable.
    if (failed || xcb_get_image_data_length(img.get()) < static_cast<int64_t>(w) * h * 4) {
        TRACE("video capture get image failed");
        return -1;
    }
    // This points into the reply, which img keeps alive until the function returns, so the cursor
    // can be blended in place without a second buffer.
    uint8_t* argb = xcb_get_image_data(img.get());

    // The cursor goes in before the conversion because blending needs full 4-byte pixels; on
    // failure the plain screen is still delivered.
    if (!DrawCursor(conn, argb, w, h)) TRACE("video capture connot draw the mouse");

    if (ARGBToYuv420(argb, w, h, pDst) != 0) {
        TRACE("video capture ARGBToYuv420 failed");
        return -1;
    }
    return 0;
}

void XcbCapture_Destroy(XcbCapture* pCap) {
    if (!pCap) return;
    if (pCap->pConn) xcb_disconnect(pCap->pConn);
    free(pCap);
}

const uint32_t* XcbCapture_CursorPixels(const xcb_xfixes_get_cursor_image_reply_t* pReply) {
    if (!pReply) return nullptr;
    int64_t pixels = static_cast<int64_t>(pReply->width) * pReply->height;
    // the pixel words that really came (the reply's length field), not the count that xcb
    // derives from the claimed width and height: a reply may claim more than it carries
    if (static_cast<int64_t>(pReply->length) < pixels) return nullptr;
    return xcb_xfixes_get_cursor_image_cursor_image(pReply);
}

void XcbCapture_BlendCursor(uint8_t* pScreen, int32_t iScrW, int32_t iScrH,
                            const uint32_t* pCursor, int32_t iCurW, int32_t iCurH,
                            int32_t iCx, int32_t iCy) {
    if (!pScreen || !pCursor || iCurW <= 0 || iCurH <= 0) return;
    // With iCx = -5 and iCurW = 24 the visible columns are 0 to 18, taken from cursor columns 5 to
    // 23. A cursor wholly outside the screen leaves a range empty, so nothing is drawn.
    int64_t x0 = iCx > 0 ? iCx : 0;
    int64_t y0 = iCy > 0 ? iCy : 0;
    int64_t x1 = static_cast<int64_t>(iCx) + iCurW;
    int64_t y1 = static_cast<int64_t>(iCy) + iCurH;
    if (x1 > iScrW) x1 = iScrW;
    if (y1 > iScrH) y1 = iScrH;
    for (int64_t y = y0; y < y1; ++y) {
        const uint32_t* src = pCursor + (y - iCy) * iCurW;
        uint8_t* dst = pScreen + y * iScrW * 4;
        for (int64_t x = x0; x < x1; ++x) {
            uint32_t p = src[x - iCx];
            uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* d = dst + x * 4;
            for (int c = 0; c < 3; ++c) {
                uint32_t s = (p >> (8 * c)) & 0xFFu;
                // The colour is already multiplied by alpha, so only the screen's share is scaled,
                // with 127 added to round: a = 128, s = 100 and a screen value of 200 give 100 +
                // 25527 / 255 = 200. Premultiplied input has s no larger than a, which keeps the
                // sum within 255.
                if (a == 255)
                    d[c] = static_cast<uint8_t>(s);
                else
                    d[c] = static_cast<uint8_t>(s + (d[c] * (255u - a) + 127u) / 255u);
            }
        }
    }
}
