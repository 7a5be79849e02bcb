// Reed-Solomon erasure codec: field tables, generator rows (cross-checked with the test side's
// own construction), parity properties, and the messages of bad calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec_depacketizer.h"
#include "wfec.h"

namespace {

// Lets CodePtr release its handle through wfec_free. unique_ptr skips the deleter for a null
// pointer, so a failed wfec_new held in a CodePtr does not go on to print the bad-parameters
// message of wfec_free.
struct CodeDeleter {
    void operator()(wfec_code* c) const { wfec_free(c); }
};
using CodePtr = std::unique_ptr<wfec_code, CodeDeleter>;

// Parity row `row` of a code: encode unit sources (source i has a 1 at byte i).
std::vector<uint8_t> RowOf(const wfec_code* code, int row) {
    // Encoding is linear, so byte i of the result is the sum over j of coefficient j times byte i
    // of source j. Only source i is nonzero there, and it is 1, which leaves coefficient i.
    // Packets of k bytes therefore give the whole row in one call.
    const int k = code->k;
    std::vector<std::vector<uint8_t>> src(static_cast<size_t>(k), std::vector<uint8_t>(size_t(k), 0));
    std::vector<const uint8_t*> ptrs;
    for (int i = 0; i < k; ++i) {
        src[size_t(i)][size_t(i)] = 1;
        ptrs.push_back(src[size_t(i)].data());
    }
    // The filler is nonzero so that bytes the encoder leaves unwritten do not pass for zero
    // coefficients.
    std::vector<uint8_t> out(static_cast<size_t>(k), 0xEE);
    wfec_encode(code, ptrs.data(), out.data(), row, k);
    return out;
}

// gtest allows one stderr capture at a time, so fn must not start another. The whole text is
// returned, which lets callers check for exact messages and, with an empty string, for silence.
std::string CallCapturingStderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(Wfec, FieldTables) {
    CodePtr code(wfec_new(16, 19));
    ASSERT_TRUE(code);
    const uint8_t* exp = wfec_gf_exp();
    const int32_t* log = wfec_gf_log();
    const uint8_t* inv = wfec_gf_inverse();
    // Successive powers of 2: each entry doubles the one before, and a result past 8 bits is
    // reduced by 0x11D. Entry 8 is 0x80 doubled, 0x100, and 0x100 XOR 0x11D is 0x1D.
    const uint8_t first[16] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                               0x1D, 0x3A, 0x74, 0xE8, 0xCD, 0x87, 0x13, 0x26};
    EXPECT_EQ(0, std::memcmp(exp, first, sizeof first));
    for (int i = 0; i < 255; ++i) {
        // The powers repeat after 255 steps, and the second copy lets a sum of two logs, at most
        // 254 + 254 = 508, index the table without a modulo.
        EXPECT_EQ(exp[i + 255], exp[i]) << i;
        EXPECT_EQ(log[exp[i]], i) << i;
    }
    EXPECT_EQ(log[2], 1);
    EXPECT_EQ(log[0x1D], 8);
    // Zero is no power of 2, so its log lies outside the valid range 0 to 254; its inverse entry
    // below is likewise only a placeholder.
    EXPECT_EQ(log[0], 255);
    EXPECT_EQ(inv[0], 0);
    EXPECT_EQ(inv[1], 1);
    EXPECT_EQ(inv[2], 0x8E);
    EXPECT_EQ(wfec_gf_mul(2, 0x80), 0x1D);
    // This product depends on the reduction polynomial: with 0x11B, the one AES uses, the same
    // factors give 1.
    EXPECT_EQ(wfec_gf_mul(0x53, 0xCA), 0x8F);
    // the whole multiplication table against shift-and-XOR products
    int wrong = 0;
    for (int a = 0; a < 256; ++a) {
        if (a != 0) {
            EXPECT_EQ(wfec_gf_mul(uint8_t(a), inv[a]), 1) << a;
        }
        // Mismatches are summed and checked once, so a broken table gives one failure instead of
        // up to 65536.
        for (int b = 0; b < 256; ++b)
            wrong += wfec_gf_mul(uint8_t(a), uint8_t(b)) != fectest::GfMulSlow(uint8_t(a), uint8_t(b));
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Wfec, ParityRowsForK16) {
    const std::vector<std::vector<uint8_t>> rows = {
        {0xC5, 0x3B, 0x1F, 0x2D, 0x4F, 0xAA, 0x83, 0xC2, 0x61, 0x69, 0x77, 0xA6, 0xE2, 0x5F, 0x37, 0x3A},
        {0x7D, 0x17, 0xD7, 0x13, 0x60, 0xA9, 0xA8, 0x9D, 0xCD, 0xA3, 0x7D, 0xB4, 0xAB, 0x28, 0x6D, 0x1A},
        {0x40, 0x24, 0x3C, 0x12, 0x4B, 0x62, 0x06, 0xD3, 0x2E, 0xAE, 0xF1, 0xC7, 0xA8, 0x4E, 0xB4, 0x53},
    };
    // The rows must not depend on n: a larger n only appends rows. With n 19 the three parity rows
    // are indexes 16 to 18, the last ones that code has.
    for (int n : {19, 20, 32, 256}) {
        CodePtr code(wfec_new(16, n));
        ASSERT_TRUE(code);
        for (int r = 0; r < 3; ++r) EXPECT_EQ(RowOf(code.get(), 16 + r), rows[size_t(r)]) << "n " << n;
    }
    // Holds the test side's construction to the same literals, so the two cannot agree on a wrong
    // row unnoticed.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(fectest::GeneratorRow(16, 16 + r), rows[size_t(r)]);
}

// The closed-form Vandermonde inversion against the test side's Gauss-Jordan construction,
// for every K the encoder allows and 16 parity rows.
TEST(Wfec, GeneratorMatchesIndependentConstruction) {
    for (int k = 1; k <= 16; ++k) {
        CodePtr code(wfec_new(k, k + 16));
        ASSERT_TRUE(code);
        // Starts at row 0, so the rows of the sources themselves are compared too.
        for (int row = 0; row < k + 16; ++row)
            EXPECT_EQ(RowOf(code.get(), row), fectest::GeneratorRow(k, row)) << "k " << k << " row " << row;
    }
}

// The coefficients of each row XOR to 1, so sixteen equal sources must encode to that same packet
// at every parity index.
TEST(Wfec, EqualSourcesAndSingleSource) {
    std::mt19937 rng(7);
    // 1003 and 15 are not multiples of 8 or 16 and leave a tail for code that works in blocks;
    // with 0 only the guard byte exists and must survive.
    for (int size : {1000, 1003, 15, 0}) {
        std::vector<uint8_t> pkt(static_cast<size_t>(size));
        for (auto& b : pkt) b = uint8_t(rng());
        CodePtr code(wfec_new(16, 32));
        std::vector<const uint8_t*> src(16, pkt.data());
        for (int idx = 16; idx < 32; ++idx) {
            std::vector<uint8_t> out(static_cast<size_t>(size) + 1, 0x5C);
            wfec_encode(code.get(), src.data(), out.data(), idx, size);
            EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), out.begin())) << idx;
            EXPECT_EQ(out[size_t(size)], 0x5C) << "wrote past the destination";
        }
        // With k 1 every coefficient is 1, so all nine packets are plain copies of the source.
        CodePtr one(wfec_new(1, 9));
        const uint8_t* single = pkt.data();
        for (int idx = 0; idx < 9; ++idx) {
            std::vector<uint8_t> out(static_cast<size_t>(size), 0);
            wfec_encode(one.get(), &single, out.data(), idx, size);
            EXPECT_EQ(out, pkt) << idx;
        }
    }
}

// Any k of the n packets give the sources back (decoded by the test side's decoder).
TEST(Wfec, AnyKPacketsRebuildTheSources) {
    std::mt19937 rng(11);
    for (int k : {1, 2, 5, 16}) {
        const int n = k + 16, size = 333;
        CodePtr code(wfec_new(k, n));
        std::vector<std::vector<uint8_t>> src(static_cast<size_t>(k), std::vector<uint8_t>(size));
        std::vector<const uint8_t*> ptrs;
        for (auto& s : src) {
            for (auto& b : s) b = uint8_t(rng());
            ptrs.push_back(s.data());
        }
        std::vector<std::vector<uint8_t>> all(static_cast<size_t>(n), std::vector<uint8_t>(size));
        for (int i = 0; i < n; ++i) wfec_encode(code.get(), ptrs.data(), all[size_t(i)].data(), i, size);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int> order(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) order[size_t(i)] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // Cutting a shuffled permutation leaves k distinct indexes, usually sources and parity
            // mixed and out of order. A repeated index would give the decoder fewer than k
            // independent equations.
            order.resize(size_t(k));
            std::vector<const uint8_t*> frames;
            // Frames follow the order of the indexes, since the decoder has to match frame j with
            // order[j].
            for (int i : order) frames.push_back(all[size_t(i)].data());
            std::vector<std::vector<uint8_t>> back;
            ASSERT_TRUE(fectest::DecodeGroup(k, order, frames, size_t(size), &back));
            EXPECT_EQ(back, src) << "k " << k << " trial " << trial;
        }
    }
}

TEST(Wfec, InvalidParametersAndIndexes) {
    struct Case {
        int k, n;
        const char* message;
    };
    const Case bad[] = {
        {17, 16, "Invalid parameters k 17 n 16 GF_SIZE 255\n"},
        {16, 257, "Invalid parameters k 16 n 257 GF_SIZE 255\n"},
        {257, 257, "Invalid parameters k 257 n 257 GF_SIZE 255\n"},
        {0, 4, "Invalid parameters k 0 n 4 GF_SIZE 255\n"},
        {-3, 4, "Invalid parameters k -3 n 4 GF_SIZE 255\n"},
    };
    for (const Case& c : bad) {
        // A non-null start value, never dereferenced, shows that the null checked below came from
        // wfec_new.
        wfec_code* code = reinterpret_cast<wfec_code*>(1);
        EXPECT_EQ(CallCapturingStderr([&] { code = wfec_new(c.k, c.n); }), c.message);
        EXPECT_EQ(code, nullptr);
    }

    wfec_code* big = nullptr;
    // The largest code accepted: n may be one more than the 255 in the message. With k equal to n
    // there is no parity, so index 255 must return source 255, whose bytes are all 255.
    EXPECT_EQ(CallCapturingStderr([&] { big = wfec_new(256, 256); }), "");
    ASSERT_NE(big, nullptr);
    std::vector<std::vector<uint8_t>> src(256, std::vector<uint8_t>(4));
    std::vector<const uint8_t*> ptrs;
    for (int i = 0; i < 256; ++i) {
        src[size_t(i)].assign(4, uint8_t(i));
        ptrs.push_back(src[size_t(i)].data());
    }
    std::vector<uint8_t> out(4, 0x77);
    wfec_encode(big, ptrs.data(), out.data(), 255, 4);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 255));
    // Refilled because the valid call above overwrote it; otherwise the check for kept content
    // would compare against old output.
    out.assign(4, 0x77);
    EXPECT_EQ(CallCapturingStderr([&] { wfec_encode(big, ptrs.data(), out.data(), 256, 4); }),
              "Invalid index 256 (max 255)\n");
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0x77)) << "destination must keep its content";
    EXPECT_EQ(CallCapturingStderr([&] { wfec_encode(big, ptrs.data(), out.data(), -1, 4); }),
              "Invalid index -1 (max 255)\n");
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0x77));
    wfec_free(big);

    // The highest index comes from the code's own n, here 19 - 1 = 18, and not from the field
    // size.
    CodePtr code(wfec_new(16, 19));
    EXPECT_EQ(CallCapturingStderr([&] { wfec_encode(code.get(), ptrs.data(), out.data(), 19, 4); }),
              "Invalid index 19 (max 18)\n");
}

TEST(Wfec, FreeRefusesBadHandles) {
    EXPECT_EQ(CallCapturingStderr([] { wfec_free(nullptr); }), "bad parameters to wfec_free\n");
    wfec_code* code = wfec_new(4, 6);
    ASSERT_NE(code, nullptr);
    // A member-by-member copy on the stack, so any pointers in it are shared with the original.
    // Freeing through it would hit memory the original still owns.
    wfec_code damaged = *code;
    damaged.k = 5;  // no longer matches its check word: nothing may be freed
    EXPECT_EQ(CallCapturingStderr([&] { wfec_free(&damaged); }), "bad parameters to wfec_free\n");
    EXPECT_EQ(CallCapturingStderr([&] { wfec_free(code); }), "");  // still freeable exactly once
}

}  // namespace
