// H.264 Annex-B decoding for tests, over FFmpeg's libavcodec (software, one thread, no frame
// delay: pictures come out as soon as their access unit is complete).
//
// Typical use:
//   H264Decoder dec;
//   for (each NAL unit or access unit) dec.Feed(bytes, len);   // start codes included
//   dec.Flush();                                               // at the end
//   for (const I420Picture& p : dec.Pictures()) ...           // or TakeAll(), or a callback
//   EXPECT_EQ(dec.Errors(), 0);
//   EXPECT_GT(PsnrI420(expected, dec.Pictures().back()), 35.0);
//
// Feed() accepts any cut of the byte stream (whole NAL units, whole access units, or any other
// chunks): a parser finds the access units. An access unit is decoded when the parser sees
// where it ends, i.e. when the first NAL unit of the next picture arrives (or at Flush()).
// When the caller knows it holds exactly one whole access unit (for example the NAL table of
// one encoded picture), FeedAccessUnit() decodes it at once, with no delay.
//
// Not thread-safe: one decoder per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "NalUnit.h"

// A tightly packed I420 picture: Y (width x height), then U, then V (each
// ceil(width/2) x ceil(height/2)), no padding; the layout the grabber writes.
struct I420Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;

    static size_t SizeFor(int w, int h) {
        return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    }
    void Resize(int w, int h) {
        width = w;
        height = h;
        data.assign(SizeFor(w, h), 0);
    }
    int ChromaWidth() const { return (width + 1) / 2; }
    int ChromaHeight() const { return (height + 1) / 2; }
    uint8_t* Y() { return data.data(); }
    uint8_t* U() { return data.data() + static_cast<size_t>(width) * height; }
    uint8_t* V() { return U() + static_cast<size_t>(ChromaWidth()) * ChromaHeight(); }
    const uint8_t* Y() const { return data.data(); }
    const uint8_t* U() const { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t* V() const { return U() + static_cast<size_t>(ChromaWidth()) * ChromaHeight(); }
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // False when libavcodec could not give an H.264 decoder (every Feed then fails).
    bool Ok() const;

    // Feeds Annex-B bytes, cut anyhow. Returns the number of pictures decoded by this call,
    // or -1 when the decoder is not usable. Decode errors are counted, never thrown.
    int Feed(const uint8_t* data, size_t len);

    // Feeds exactly one whole access unit (all NAL units of one picture, start codes included)
    // and decodes it at once. Do not mix with Feed() on the same stream.
    int FeedAccessUnit(const uint8_t* data, size_t len);

    // Ends the stream: decodes what the parser and the decoder still hold. Returns the number
    // of pictures this produced. The decoder can be fed again afterwards (a new stream).
    int Flush();

    // Decoded pictures kept so far, oldest first (see SetMaxKept and SetPictureCallback).
    const std::vector<I420Picture>& Pictures() const { return pictures_; }
    // Hands over and forgets the kept pictures.
    std::vector<I420Picture> TakeAll();

    // At most this many pictures are kept (the oldest are dropped); default 64, 0 = no limit.
    void SetMaxKept(size_t n) { maxKept_ = n; }
    // When set, every decoded picture goes to the callback instead of being kept.
    void SetPictureCallback(std::function<void(const I420Picture&)> cb) { callback_ = std::move(cb); }

    // Pictures decoded since construction (kept, dropped or handed to the callback).
    int64_t PicturesDecoded() const { return decoded_; }
    // Decode errors since construction: packets the decoder refused, failed receives, and
    // pictures flagged corrupt or with decode-error flags (concealed damage).
    int64_t Errors() const { return errors_; }

private:
    struct Impl;
    int SendPacket(const uint8_t* data, size_t len);
    int Drain();

    std::unique_ptr<Impl> impl_;
    std::vector<I420Picture> pictures_;
    std::function<void(const I420Picture&)> callback_;
    size_t maxKept_ = 64;
    int64_t decoded_ = 0;
    int64_t errors_ = 0;
};

// PSNR in dB over all three planes of two I420 pictures of the same size (the mean squared
// error of every byte). Identical pictures give 100.0; different sizes give -1.0.
double PsnrI420(const I420Picture& a, const I420Picture& b);
// The same over raw tightly packed I420 buffers of width x height.
double PsnrI420(const uint8_t* a, const uint8_t* b, int width, int height);
// PSNR of the luma plane alone (-1.0 for different sizes, 100.0 when identical).
double PsnrY(const I420Picture& a, const I420Picture& b);

// The grabber's conversion of a screen image (w x h words 0x00RRGGBB, bytes B,G,R,X) to I420.
I420Picture ScreenToI420(const uint32_t* words, int w, int h);
// A copy of `src` box-filtered to w x h, as the encoder thread scales a frame.
I420Picture BoxScaleI420(const I420Picture& src, int w, int h);
// The NAL units of one encoded picture as one access unit (start codes kept), for
// FeedAccessUnit.
std::vector<uint8_t> JoinNalUnits(const NalUnit* nals, int count);
