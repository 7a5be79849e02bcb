// Reads the X screen through libxcb and XFixes: the screen size, and a grabber that returns
// the root window with the mouse cursor blended in, converted to I420.
#pragma once

#include <cstdint>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

struct XcbCapture {
    xcb_connection_t* pConn;  // kept open for the grabber's life
    uint32_t uRoot;           // root window of the connection's screen
    int32_t iWidth;           // screen width in pixels, fixed at creation
    int32_t iHeight;          // screen height in pixels, fixed at creation
};

// Bytes of an I420 frame of w x h: Y plane, then U, then V (chroma ceil(w/2) x ceil(h/2)),
// no gaps; computed in 64 bits, -1 for a size that is not positive.
int64_t XcbCapture_I420Size(int32_t iWidth, int32_t iHeight);

// The default display's screen size over a connection of its own; 0, or -1 without a screen.
int32_t XcbCapture_GetResolution(int32_t* piWidth, int32_t* piHeight);
// A grabber with its own connection to the default display, or null.
XcbCapture* XcbCapture_Create();
// Grabs the root window with the cursor blended in into pDst (the I420 layout above, for the
// grabber's width and height); 0, or -1 when the grab or the conversion failed.
int32_t XcbCapture_GetYuvImg(XcbCapture* pCap, uint8_t* pDst);
// Closes the connection and releases the grabber; null is ignored.
void XcbCapture_Destroy(XcbCapture* pCap);
// The screen with that number among the setup's root screens, or null.
xcb_screen_t* XcbCapture_FindScreen(const xcb_setup_t* pSetup, int32_t iScreen);

// The cursor's pixels in an XFixes cursor-image reply, or null when the reply carries fewer
// pixel words (its length field) than its width x height claim.
const uint32_t* XcbCapture_CursorPixels(const xcb_xfixes_get_cursor_image_reply_t* pReply);

// Blends a cursor image (premultiplied ARGB words, iCurW x iCurH, top-left corner at
// (iCx, iCy) in screen coordinates) into a B,G,R,X screen image of iScrW x iScrH pixels;
// only the visible rectangle is touched and the fourth byte is never changed.
void XcbCapture_BlendCursor(uint8_t* pScreen, int32_t iScrW, int32_t iScrH,
                            const uint32_t* pCursor, int32_t iCurW, int32_t iCurH,
                            int32_t iCx, int32_t iCy);
