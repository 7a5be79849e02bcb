/*
 * Decodes H.264 into tightly packed I420 pictures with libavcodec, and holds helpers that convert,
 * scale, join and compare pictures. Feed cuts the byte stream into access units with the parser,
 * while FeedAccessUnit skips that step; both go through SendPacket to Drain, which turns decoder
 * frames into pictures, counts them and passes them to the callback or the kept list. Flush pushes
 * out what is still held and prepares for a new stream. A null impl_ marks an unusable decoder.
 * The helpers after Flush share no state with it.
 */
#include "h264decode.h"

#include <cmath>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

struct H264Decoder::Impl {
    const AVCodec* codec = nullptr;
    AVCodecContext* ctx = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    std::vector<uint8_t> padded;  // packets need zeroed padding behind their bytes
    bool draining = false;

    // Each pointer is tested because Open can stop halfway, leaving the later ones null.
    ~Impl() {
        if (sws) sws_freeContext(sws);
        if (frame) av_frame_free(&frame);
        if (pkt) av_packet_free(&pkt);
        if (parser) av_parser_close(parser);
        if (ctx) avcodec_free_context(&ctx);
    }

    bool Open() {
        codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) return false;
        // One thread: no frame delay, and no threads of libavcodec under the sanitizers.
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
        parser = av_parser_init(AV_CODEC_ID_H264);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        return parser && pkt && frame;
    }

    // The result points into the shared padded buffer, so it holds only until the next call, and
    // data must not point into that buffer itself.
    const uint8_t* Pad(const uint8_t* data, size_t len) {
        padded.assign(data, data + len);
        padded.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        return padded.data();
    }
};

H264Decoder::H264Decoder() : impl_(new Impl) {
    // Dropping impl_ is how a failed open is remembered: Ok turns false and the feeding methods
    // return -1.
    if (!impl_->Open()) impl_.reset();
}

H264Decoder::~H264Decoder() = default;

bool H264Decoder::Ok() const { return impl_ != nullptr; }

std::vector<I420Picture> H264Decoder::TakeAll() {
    std::vector<I420Picture> out;
    out.swap(pictures_);
    return out;
}

static void CopyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int w, int h) {
    // Row by row, since the decoder's stride may be larger than the visible width.
    for (int r = 0; r < h; ++r) memcpy(dst + static_cast<size_t>(r) * dstStride, src + static_cast<size_t>(r) * srcStride, w);
}

// Receives every picture the decoder has ready; returns how many.
int H264Decoder::Drain() {
    Impl& d = *impl_;
    int got = 0;
    for (;;) {
        int r = avcodec_receive_frame(d.ctx, d.frame);
        // EAGAIN means more input is needed and EOF that draining has finished; neither is an
        // error.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ++errors_;
            break;
        }
        AVFrame* f = d.frame;
        // A damaged picture raises the error count but is still delivered and counted as decoded.
        if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) ++errors_;
        I420Picture pic;
        pic.Resize(f->width, f->height);
        const int cw = pic.ChromaWidth(), ch = pic.ChromaHeight();
        // Both formats share the same 8-bit 4:2:0 plane layout, so the samples are copied
        // unchanged.
        if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
            CopyPlane(pic.Y(), f->width, f->data[0], f->linesize[0], f->width, f->height);
            CopyPlane(pic.U(), cw, f->data[1], f->linesize[1], cw, ch);
            CopyPlane(pic.V(), cw, f->data[2], f->linesize[2], cw, ch);
        } else {
            d.sws = sws_getCachedContext(d.sws, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                         f->width, f->height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                         nullptr, nullptr);
            if (!d.sws) {
                ++errors_;
                av_frame_unref(f);
                // This picture is dropped without counting as decoded, and the loop goes on to the
                // next one.
                continue;
            }
            uint8_t* dst[4] = {pic.Y(), pic.U(), pic.V(), nullptr};
            int dstStride[4] = {f->width, cw, cw, 0};
            sws_scale(d.sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        }
        av_frame_unref(f);
        ++decoded_;
        ++got;
        if (callback_) {
            callback_(pic);
        } else {
            pictures_.push_back(std::move(pic));
            // Usually drops one picture, but more after the limit was lowered: with 64 kept and a
            // new limit of 10, the next picture makes 65 and the oldest 55 go.
            if (maxKept_ && pictures_.size() > maxKept_)
                pictures_.erase(pictures_.begin(), pictures_.begin() + (pictures_.size() - maxKept_));
        }
    }
    return got;
}

int H264Decoder::SendPacket(const uint8_t* data, size_t len) {
    Impl& d = *impl_;
    d.pkt->data = const_cast<uint8_t*>(d.Pad(data, len));
    d.pkt->size = static_cast<int>(len);
    int got = 0;
    int r = avcodec_send_packet(d.ctx, d.pkt);
    if (r == AVERROR(EAGAIN)) {
        // cannot happen with one thread and low delay, but drain and retry once to be sure
        got += Drain();
        r = avcodec_send_packet(d.ctx, d.pkt);
    }
    if (r < 0) ++errors_;
    got += Drain();
    // The packet only borrowed the padded buffer, which the next Pad may reallocate, so no pointer
    // to it is left behind.
    d.pkt->data = nullptr;
    d.pkt->size = 0;
    return got;
}

int H264Decoder::Feed(const uint8_t* data, size_t len) {
    if (!impl_) return -1;
    Impl& d = *impl_;
    // The parser reads a little past its input: give it a padded copy.
    std::vector<uint8_t> in(data, data + len);
    // This is a separate buffer from Pad's because the parser's output may point into it while
    // SendPacket overwrites the other one.
    in.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* p = in.data();
    int left = static_cast<int>(len);
    int got = 0;
    while (left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(d.parser, d.ctx, &out, &outSize, p, left, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0) {
            ++errors_;
            break;
        }
        p += used;
        left -= used;
        // No output means the access unit is still open; the parser keeps its bytes for a later
        // call.
        if (outSize > 0) got += SendPacket(out, static_cast<size_t>(outSize));
    }
    return got;
}

int H264Decoder::FeedAccessUnit(const uint8_t* data, size_t len) {
    if (!impl_) return -1;
    if (len == 0) return 0;
    return SendPacket(data, len);
}

int H264Decoder::Flush() {
    if (!impl_) return -1;
    Impl& d = *impl_;
    int got = 0;
    uint8_t* out = nullptr;
    int outSize = 0;
    // Empty input tells the parser the stream has ended, so it releases the last access unit,
    // whose end no following picture marked.
    av_parser_parse2(d.parser, d.ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0) got += SendPacket(out, static_cast<size_t>(outSize));
    // A null packet starts draining. After that the decoder takes no more packets until its
    // buffers are flushed, so this order matters.
    if (avcodec_send_packet(d.ctx, nullptr) == 0) got += Drain();
    // ready for a new stream
    avcodec_flush_buffers(d.ctx);
    // A fresh parser carries nothing over from the old stream. If none can be made, the decoder
    // becomes unusable, but the pictures already counted are still returned.
    av_parser_close(d.parser);
    d.parser = av_parser_init(AV_CODEC_ID_H264);
    if (!d.parser) impl_.reset();
    return got;
}

// With every byte off by one the mean squared error is 1, giving about 48.1 dB. The cap at 100
// also catches tiny differences: a single byte off by one in a 640x480 picture (460800 bytes)
// works out at about 104.8.
static double PsnrFromSse(double sse, double count) {
    if (count <= 0) return -1.0;
    if (sse == 0) return 100.0;
    double mse = sse / count;
    double p = 10.0 * std::log10(255.0 * 255.0 / mse);
    return p > 100.0 ? 100.0 : p;
}

static double Sse(const uint8_t* a, const uint8_t* b, size_t n) {
    // An integer sum stays exact, so the zero test in PsnrFromSse holds only for identical bytes.
    uint64_t sse = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        sse += static_cast<uint64_t>(d * d);
    }
    return static_cast<double>(sse);
}

double PsnrI420(const uint8_t* a, const uint8_t* b, int width, int height) {
    if (!a || !b || width <= 0 || height <= 0) return -1.0;
    // Both buffers must hold this many bytes; 5x3 needs 15 + 2 * 3 * 2 = 27.
    size_t n = I420Picture::SizeFor(width, height);
    return PsnrFromSse(Sse(a, b, n), static_cast<double>(n));
}

double PsnrI420(const I420Picture& a, const I420Picture& b) {
    if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size() || a.data.empty())
        return -1.0;
    return PsnrI420(a.data.data(), b.data.data(), a.width, a.height);
}

double PsnrY(const I420Picture& a, const I420Picture& b) {
    if (a.width != b.width || a.height != b.height || a.data.empty() || b.data.empty()) return -1.0;
    // Luma comes first in the buffer, so comparing the leading width * height bytes leaves chroma
    // out.
    size_t n = static_cast<size_t>(a.width) * a.height;
    return PsnrFromSse(Sse(a.data.data(), b.data.data(), n), static_cast<double>(n));
}

I420Picture ScreenToI420(const uint32_t* words, int w, int h) {
    I420Picture p;
    p.Resize(w, h);
    // libyuv names ARGB by the little-endian word, so its byte order is B, G, R, A, as in the
    // screen words; the top byte is ignored.
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(words), w * 4, p.Y(), w, p.U(),
                       p.ChromaWidth(), p.V(), p.ChromaWidth(), w, h);
    return p;
}

I420Picture BoxScaleI420(const I420Picture& src, int w, int h) {
    I420Picture dst;
    dst.Resize(w, h);
    libyuv::I420Scale(src.Y(), src.width, src.U(), src.ChromaWidth(), src.V(), src.ChromaWidth(),
                      src.width, src.height, dst.Y(), w, dst.U(), dst.ChromaWidth(), dst.V(),
                      dst.ChromaWidth(), w, h, libyuv::kFilterBox);
    return dst;
}

std::vector<uint8_t> JoinNalUnits(const NalUnit* nals, int count) {
    std::vector<uint8_t> au;
    // The bytes are copied, so the result does not depend on the NAL buffers afterwards. A count
    // of 0 gives an empty unit, for which FeedAccessUnit returns 0.
    for (int i = 0; i < count; ++i) au.insert(au.end(), nals[i].data, nals[i].data + nals[i].size);
    return au;
}
