/*
 * Checks the X11 screen grabber at two levels. The blend, cursor-reply and size tests call the
 * helpers on buffers in memory, while the grab tests start an Xvfb server, put a known picture and
 * cursor on it and compare the returned I420 bytes with a reference. That reference is built here:
 * BlendedRef draws the cursor into the screen words, ToI420 converts the result and FirstDiff
 * finds the first byte that differs. In the grab tests the display variable has to be set before
 * XcbCapture_Create, and picture, cursor and pointer position before the grab they should appear
 * in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "XcbWrapper.h"
#include "h264decode.h"
#include "trace_capture.h"
#include "xvfb_fixture.h"

namespace {

// The blend rule, written out per channel for the reference pictures.
uint8_t BlendRef(uint8_t d, uint8_t s, uint32_t a) {
    // Not just a shortcut: with a colour above zero the formula below would add s to d, whereas
    // alpha 0 must leave the screen untouched.
    if (a == 0) return d;
    if (a == 255) return s;
    // Source colour is premultiplied, so only d is weighted; the + 127 rounds the division to
    // nearest. For d 255 and a 1 it is (255 * 254 + 127) / 255 = 254.
    return static_cast<uint8_t>((s + (d * (255 - a) + 127) / 255) % 256);
}

// Reference: the screen words with the cursor blended in at (cx, cy), drawn pixel by pixel
// over the whole cursor and clipped by a bounds test.
std::vector<uint32_t> BlendedRef(const std::vector<uint32_t>& screen, int w, int h,
                                 const std::vector<uint32_t>& cur, int cw, int ch, int cx, int cy) {
    std::vector<uint32_t> out = screen;
    for (int j = 0; j < ch; ++j) {
        for (int i = 0; i < cw; ++i) {
            // Signed arithmetic keeps positions left of or above the screen negative, so the test
            // below can reject them before Y and X are cast to an index.
            int X = cx + i, Y = cy + j;
            if (X < 0 || Y < 0 || X >= w || Y >= h) continue;
            uint32_t p = cur[j * cw + i];
            uint32_t a = p >> 24;
            uint32_t& d = out[static_cast<size_t>(Y) * w + X];
            // Starts from the screen's own top byte, because the blend replaces the three colour
            // channels and must carry the fourth through.
            uint32_t res = d & 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                uint8_t nd = BlendRef((d >> (8 * c)) & 0xff, (p >> (8 * c)) & 0xff, a);
                res |= static_cast<uint32_t>(nd) << (8 * c);
            }
            d = res;
        }
    }
    return out;
}

std::vector<uint8_t> ToI420(const std::vector<uint32_t>& argb, int w, int h) {
    return ScreenToI420(argb.data(), w, h).data;
}

// A 32 x 32 premultiplied cursor: opaque rim, transparent hole, graded alpha elsewhere.
std::vector<uint32_t> TestCursor() {
    std::vector<uint32_t> c(32 * 32);
    for (int j = 0; j < 32; ++j) {
        for (int i = 0; i < 32; ++i) {
            // The graded formula wraps at 256, so alpha 0 also turns up outside the hole, for
            // example at i 26, j 16, where 208 + 48 = 256.
            uint32_t a;
            if (i == 0 || j == 0 || i == 31 || j == 31) a = 255;
            else if (i >= 12 && i < 20 && j >= 12 && j < 20) a = 0;
            else a = (i * 8 + j * 3) % 256;
            // The remainder by a + 1 keeps each colour at or below its alpha, as premultiplied
            // pixels require, so blending this cursor never wraps. At i 1, j 1 alpha is 11 and red
            // is 38 % 12 = 2.
            uint32_t r = a ? (i * 37 + j) % (a + 1) : 0;
            uint32_t g = a ? (j * 53 + i * 7) % (a + 1) : 0;
            uint32_t b = a ? (i * j + 11) % (a + 1) : 0;
            c[j * 32 + i] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return c;
}

// Returns npos for equal buffers. If one is a prefix of the other, the shorter length counts as
// the difference: sizes 3 and 5 give 3, so a truncated frame cannot pass as a match.
size_t FirstDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string::npos : std::min(a.size(), b.size());
}

TEST(XcbWrapperBlend, ChannelRule) {
    struct { uint32_t a, s, d, want; } cases[] = {
        {128, 64, 200, 164},  // 64 + floor((200 * 127 + 127) / 255)
        {255, 17, 200, 17},   {0, 0, 200, 200},  {1, 0, 255, 254},
        {254, 254, 255, 255}, {200, 200, 0, 200}, {128, 128, 255, 255},
        {128, 255, 255, 126},  // colour above alpha (not premultiplied) wraps modulo 256
    };
    for (auto& c : cases) {
        uint8_t screen[4] = {static_cast<uint8_t>(c.d), static_cast<uint8_t>(c.d),
                             static_cast<uint8_t>(c.d), 0x5A};
        // The same colour goes into all three channels, so one table row checks the rule on blue,
        // green and red at once.
        uint32_t cur = (c.a << 24) | (c.s << 16) | (c.s << 8) | c.s;
        XcbCapture_BlendCursor(screen, 1, 1, &cur, 1, 1, 0, 0);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(screen[k], c.want) << "a " << c.a << " s " << c.s << " d " << c.d;
        EXPECT_EQ(screen[3], 0x5A) << "the fourth byte never changes";
    }
    // Channels are taken from their own bits: blue 0-7, green 8-15, red 16-23.
    uint8_t px[4] = {1, 2, 3, 4};
    // Full alpha copies the colours unchanged, and since they differ, a swapped channel would
    // show. The low byte 0x10 is blue and lands in px[0].
    uint32_t cur = 0xFF302010u;
    XcbCapture_BlendCursor(px, 1, 1, &cur, 1, 1, 0, 0);
    EXPECT_EQ(px[0], 0x10);
    EXPECT_EQ(px[1], 0x20);
    EXPECT_EQ(px[2], 0x30);
    EXPECT_EQ(px[3], 4);
}

TEST(XcbWrapperBlend, VisibleRectangle) {
    const int W = 200, H = 120;
    std::vector<uint32_t> cur(32 * 32);
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i) cur[j * 32 + i] = 0xFF000000u | (j << 8) | i;  // g=row, b=col
    // The cursor's top-left is the pointer minus the hotspot. For pointer 0 and hotspot 4 it is
    // -4, so drawing starts at screen column 0 with cursor column 4 and ends at -4 + 31 = 27.
    struct { int x, y, xhot, yhot, firstX, firstY, lastX, lastY, curX0, curY0; } cases[] = {
        {100, 50, 4, 4, 96, 46, 127, 77, 0, 0},
        {0, 0, 4, 4, 0, 0, 27, 27, 4, 4},
        {W - 1, H - 1, 0, 0, W - 1, H - 1, W - 1, H - 1, 0, 0},
        {W - 5, 10, 0, 0, W - 5, 10, W - 1, 41, 0, 0},          // right edge
        {10, H - 3, 0, 0, 10, H - 3, 41, H - 1, 0, 0},          // bottom edge
        {W - 1, 0, 31, 31, W - 32, 0, W - 1, 0, 0, 31},         // top edge: only the last row
    };
    for (auto& c : cases) {
        std::vector<uint32_t> screen(W * H, 0xEE777777u);
        XcbCapture_BlendCursor(reinterpret_cast<uint8_t*>(screen.data()), W, H, cur.data(), 32, 32,
                               c.x - c.xhot, c.y - c.yhot);
        for (int Y = 0; Y < H; ++Y) {
            for (int X = 0; X < W; ++X) {
                bool inside = X >= c.firstX && X <= c.lastX && Y >= c.firstY && Y <= c.lastY;
                uint32_t got = screen[Y * W + X];
                // The expected word names the cursor pixel that belongs here, row in green and
                // column in blue, so a shifted or wrongly clipped copy fails even where the
                // rectangle is right. The 0xEE on top is the screen's and must survive.
                uint32_t want = inside ? (0xEE000000u | ((c.curY0 + Y - c.firstY) << 8) |
                                          (c.curX0 + X - c.firstX))
                                       : 0xEE777777u;
                ASSERT_EQ(got, want) << "pointer " << c.x << "," << c.y << " at " << X << "," << Y;
            }
        }
    }
    // Entirely off the screen: nothing drawn, nothing read out of bounds.
    std::vector<uint32_t> screen(W * H, 0);
    // From -40 a 32-pixel cursor ends at column -9. The next call starts at row H, one below the
    // last visible row, which is the tightest miss at the bottom.
    XcbCapture_BlendCursor(reinterpret_cast<uint8_t*>(screen.data()), W, H, cur.data(), 32, 32, -40, 5);
    XcbCapture_BlendCursor(reinterpret_cast<uint8_t*>(screen.data()), W, H, cur.data(), 32, 32, 5, H);
    for (uint32_t p : screen) ASSERT_EQ(p, 0u);
}

// The cursor pixels are used only when the reply really carries width x height words: its
// length field counts them, whatever width and height claim.
TEST(XcbWrapperBlend, CursorReplyMustCarryItsPixels) {
    struct Case {
        uint16_t w, h;
        uint32_t words;  // pixel words carried behind the 32-byte reply head
        bool used;
    };
    // Surplus words are accepted (1x1 with 5), a shortage is not (16x16 with 255). 65535 x 65535
    // is 4294836225, beyond a signed 32-bit int, so the product must not be formed in plain int.
    // An empty 0x0 image counts as valid and gives a non-null pointer.
    const Case cases[] = {
        {16, 16, 256, true}, {0, 0, 0, true},    {16, 16, 255, false},
        {64, 64, 1, false},  {1, 1, 5, true},    {65535, 65535, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.words);
        // a reply as xcb hands it out: the head, then exactly the words the server sent
        std::vector<uint32_t> buf(sizeof(xcb_xfixes_get_cursor_image_reply_t) / 4 + c.words);
        auto* reply = reinterpret_cast<xcb_xfixes_get_cursor_image_reply_t*>(buf.data());
        reply->response_type = 1;
        // X replies count their length in 4-byte units beyond the 32-byte head, so the number of
        // pixel words goes in directly.
        reply->length = c.words;
        reply->width = c.w;
        reply->height = c.h;
        const uint32_t* px = XcbCapture_CursorPixels(reply);
        if (c.used) {
            EXPECT_EQ(px, buf.data() + sizeof(xcb_xfixes_get_cursor_image_reply_t) / 4);
        } else {
            EXPECT_EQ(px, nullptr);
        }
    }
    EXPECT_EQ(XcbCapture_CursorPixels(nullptr), nullptr);
}

TEST(XcbWrapper, I420Size) {
    EXPECT_EQ(XcbCapture_I420Size(1920, 1080), 3110400);
    EXPECT_EQ(XcbCapture_I420Size(1366, 768), 1366 * 768 * 3 / 2);
    // Odd sizes round the chroma planes up: 641x479 has planes of 321x240, giving 307039 + 154080
    // = 461119 bytes.
    EXPECT_EQ(XcbCapture_I420Size(641, 479), 641 * 479 + 2 * 321 * 240);
    // The total, 1610547201, still fits a signed 32-bit integer.
    EXPECT_EQ(XcbCapture_I420Size(32767, 32767), 32767LL * 32767 + 2LL * 16384 * 16384);
    EXPECT_EQ(XcbCapture_I420Size(0, 10), -1);
    EXPECT_EQ(XcbCapture_I420Size(10, -1), -1);
}

TEST(XcbWrapper, NoDisplay) {
    TraceCapture log;
    {
        ScopedDisplayEnv env(nullptr);
        int32_t w = 7, h = 7;
        EXPECT_EQ(XcbCapture_GetResolution(&w, &h), -1);
        EXPECT_EQ(XcbCapture_Create(), nullptr);
    }
    {
        ScopedDisplayEnv env(":4093");  // no server there
        int32_t w = 0, h = 0;
        EXPECT_EQ(XcbCapture_GetResolution(&w, &h), -1);
        EXPECT_EQ(XcbCapture_Create(), nullptr);
    }
    // Each line names the function that was asked.
    EXPECT_EQ(log.Count("[XcbWrapper.cpp:XcbCapture_GetResolution]-"), 2);
    EXPECT_EQ(log.Count("[XcbWrapper.cpp:XcbCapture_Create]-"), 2);
    EXPECT_EQ(log.Count("get screen failed"), 4);
    EXPECT_TRUE(log.HasFrom("XcbWrapper.cpp", "XcbCapture_GetResolution", "get screen failed"));
    EXPECT_TRUE(log.HasFrom("XcbWrapper.cpp", "XcbCapture_Create", "get screen failed"));
    // Two environments times two calls give four lines, so a failing call logs its message once
    // and nothing else.
    EXPECT_EQ(log.Lines().size(), 4u);
    EXPECT_EQ(XcbCapture_FindScreen(nullptr, 0), nullptr);
    // Has no result to check; the test passes if destroying null simply returns.
    XcbCapture_Destroy(nullptr);
}

struct GrabCase {
    int w, h;
};

class XcbWrapperGrab : public ::testing::TestWithParam<GrabCase> {};

TEST_P(XcbWrapperGrab, FrameMatchesPictureWithCursor) {
    const int W = GetParam().w, H = GetParam().h;
    XvfbOptions opt;
    opt.width = W;
    opt.height = H;
    XvfbServer x(opt);
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();

    TraceCapture log;
    int32_t rw = 0, rh = 0;
    ASSERT_EQ(XcbCapture_GetResolution(&rw, &rh), 0);
    EXPECT_EQ(rw, W);
    EXPECT_EQ(rh, H);
    auto lines = log.Take();
    // A successful query logs exactly three lines, in this order: length, bits per pixel, then the
    // size.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("length:"), std::string::npos);
    EXPECT_NE(lines[1].find(": bpp:32\n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(": iWidth:" + std::to_string(W) + " iHeight:" + std::to_string(H) + " \n"),
              std::string::npos) << lines[2];

    std::vector<uint32_t> pic = MakeTestPattern(W, H, 3);
    ASSERT_TRUE(x.PutRootImage(pic.data(), W, H));
    std::vector<uint32_t> cur = TestCursor();
    ASSERT_TRUE(x.SetCursorImage(cur.data(), 32, 32, 4, 4));

    XcbCapture* cap = XcbCapture_Create();
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->iWidth, W);
    EXPECT_EQ(cap->iHeight, H);
    // The 16 extra bytes are a guard zone behind the frame; they must still hold 0xCC after each
    // grab.
    std::vector<uint8_t> frame(static_cast<size_t>(XcbCapture_I420Size(W, H)) + 16, 0xCC);
    const std::vector<uint8_t> plain = ToI420(pic, W, H);

    // The visible part follows from pointer minus hotspot: x 5 with hotspot 20 starts at -15 and
    // leaves 17 of the 32 columns, while H - 7 with hotspot 4 starts at H - 11 and leaves 11 rows.
    struct Pos { int x, y, xhot, yhot; } positions[] = {
        {100, 50, 4, 4},          // fully inside
        {0, 0, 4, 4},             // clipped at the left and top
        {W - 1, H - 1, 0, 0},     // only the top-left cursor pixel
        {W - 10, H / 2, 4, 4},    // clipped at the right
        {W / 3, H - 7, 4, 4},     // clipped at the bottom
        {W - 1, 0, 31, 31},       // clipped at the top and left of the cursor: one row
        {5, H / 2 + 1, 20, 3},    // clipped at the left
    };
    for (const Pos& p : positions) {
        SCOPED_TRACE("pointer " + std::to_string(p.x) + "," + std::to_string(p.y));
        ASSERT_TRUE(x.SetCursorImage(cur.data(), 32, 32, p.xhot, p.yhot));
        ASSERT_TRUE(x.WarpPointer(p.x, p.y));
        // Refilled for each position, so bytes left from the previous grab cannot pass for freshly
        // written ones.
        std::fill(frame.begin(), frame.end(), 0xCC);
        ASSERT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), 0);
        // The cursor is blended into the RGB words before conversion, so chroma samples shared by
        // cursor and screen pixels come from the blended colours.
        std::vector<uint8_t> want =
            ToI420(BlendedRef(pic, W, H, cur, 32, 32, p.x - p.xhot, p.y - p.yhot), W, H);
        // Without this, a position where the cursor changes nothing would also pass for a grabber
        // that never draws it.
        ASSERT_NE(FirstDiff(want, plain), std::string::npos) << "the cursor must show";
        std::vector<uint8_t> got(frame.begin(), frame.begin() + want.size());
        size_t diff = FirstDiff(got, want);
        EXPECT_EQ(diff, std::string::npos) << "first difference at byte " << diff;
        for (size_t k = want.size(); k < frame.size(); ++k) ASSERT_EQ(frame[k], 0xCC) << "wrote past the frame";
    }
    EXPECT_EQ(log.Count("connot draw the mouse"), 0);
    XcbCapture_Destroy(cap);
}

// 641x479 makes both dimensions odd, so the chroma planes round up; 1366 is even but halves to an
// odd chroma width of 683.
INSTANTIATE_TEST_SUITE_P(Screens, XcbWrapperGrab,
                         ::testing::Values(GrabCase{1920, 1080}, GrabCase{1366, 768},
                                           GrabCase{641, 479}),
                         [](const ::testing::TestParamInfo<GrabCase>& i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

TEST(XcbWrapper, WithoutXFixesFramesStillConvert) {
    XvfbOptions opt;
    opt.width = 320;
    opt.height = 240;
    // Turns the XFIXES extension off in the server, which leaves the grabber no way to fetch the
    // cursor image.
    opt.extraArgs = {"-extension", "XFIXES"};
    XvfbServer x(opt);
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();
    std::vector<uint32_t> pic = MakeTestPattern(320, 240, 9);
    ASSERT_TRUE(x.PutRootImage(pic.data(), 320, 240));
    // Puts the pointer in the middle of the screen, so a cursor drawn anyway would alter the frame
    // and fail the comparison.
    ASSERT_TRUE(x.WarpPointer(160, 120));
    XcbCapture* cap = XcbCapture_Create();
    ASSERT_NE(cap, nullptr);
    std::vector<uint8_t> frame(static_cast<size_t>(XcbCapture_I420Size(320, 240)));
    std::vector<uint8_t> want = ToI420(pic, 320, 240);
    TraceCapture log;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), 0) << "frame " << i;
        EXPECT_EQ(FirstDiff(frame, want), std::string::npos) << "frame " << i;
    }
    auto lines = log.Take();
    // One line per grab: the missing cursor is reported each time, yet the grab still returns 0
    // with a complete picture.
    ASSERT_EQ(lines.size(), 3u);
    for (auto& l : lines) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(l.rfind("[XcbWrapper.cpp:XcbCapture_GetYuvImg]-", 0), 0u) << l;
        EXPECT_EQ(TraceMessage(l), "video capture connot draw the mouse") << l;
    }
    XcbCapture_Destroy(cap);
}

TEST(XcbWrapper, UnusableScreens) {
    // A 16-bit screen gives 2 bytes per pixel: the image is refused.
    {
        XvfbOptions opt;
        opt.width = 64;
        opt.height = 48;
        opt.depth = 16;
        XvfbServer x(opt);
        ASSERT_TRUE(x.ok()) << x.error();
        x.SetDisplayEnv();
        // Creation succeeds on this screen; the pixel format is refused only when an image is
        // grabbed.
        XcbCapture* cap = XcbCapture_Create();
        ASSERT_NE(cap, nullptr);
        std::vector<uint8_t> frame(static_cast<size_t>(XcbCapture_I420Size(64, 48)));
        TraceCapture log;
        EXPECT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), -1);
        EXPECT_EQ(log.Count("video capture get image failed"), 1);
        XcbCapture_Destroy(cap);
    }
    // The server goes away under a grabber: every grab fails with the message.
    {
        XvfbOptions opt;
        opt.width = 64;
        opt.height = 48;
        XvfbServer x(opt);
        ASSERT_TRUE(x.ok()) << x.error();
        x.SetDisplayEnv();
        XcbCapture* cap = XcbCapture_Create();
        ASSERT_NE(cap, nullptr);
        std::vector<uint8_t> frame(static_cast<size_t>(XcbCapture_I420Size(64, 48)));
        // A good grab first, so the failures after the kill can be put down to the lost server.
        ASSERT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), 0);
        x.Kill();
        TraceCapture log;
        EXPECT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), -1);
        // The second call runs on a connection already known to be broken and must fail the same
        // way, with its own log line.
        EXPECT_EQ(XcbCapture_GetYuvImg(cap, frame.data()), -1);
        EXPECT_EQ(log.Count("video capture get image failed"), 2);
        XcbCapture_Destroy(cap);
    }
}

}  // namespace
