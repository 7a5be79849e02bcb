// Reed-Solomon erasure codec over GF(2^8). The field tables are built once (guarded by
// std::call_once) and only read afterwards; each code is used by one thread at a time.
#include "wfec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kGfBits = 8;
constexpr int kGfSize = (1 << kGfBits) - 1;  // 255
constexpr uint32_t kCheckConstant = 0x5A17C0DEu;
const char* const kPrimPoly = "101110001";     // x^8 + x^4 + x^3 + x^2 + 1

uint8_t g_exp[2 * kGfSize];
int32_t g_log[kGfSize + 1];
uint8_t g_inverse[kGfSize + 1];
uint8_t g_mul[kGfSize + 1][kGfSize + 1];
std::once_flag g_tablesOnce;

int Modnn(int x) {
    while (x >= kGfSize) {
        x -= kGfSize;
        x = (x >> kGfBits) + (x & kGfSize);
    }
    return x;
}

// Every allocation of the codec: no recovery when memory runs out.
void* SafeMalloc(size_t size, const char* label) {
    void* p = std::malloc(size);
    if (!p) {
        std::fprintf(stderr, "-- malloc failure allocating %s\n", label);
        std::exit(1);
    }
    return p;
}

void BuildTables() {
    uint8_t mask = 1;
    g_exp[kGfBits] = 0;
    for (int i = 0; i < kGfBits; i++, mask <<= 1) {
        g_exp[i] = mask;
        g_log[g_exp[i]] = i;
        if (kPrimPoly[i] == '1') g_exp[kGfBits] ^= mask;
    }
    g_log[g_exp[kGfBits]] = kGfBits;
    mask = 1 << (kGfBits - 1);
    for (int i = kGfBits + 1; i < kGfSize; i++) {
        if (g_exp[i - 1] >= mask)
            g_exp[i] = uint8_t(g_exp[kGfBits] ^ (g_exp[i - 1] << 1));
        else
            g_exp[i] = uint8_t(g_exp[i - 1] << 1);
        g_log[g_exp[i]] = i;
    }
    g_log[0] = kGfSize;
    for (int i = 0; i < kGfSize; i++) g_exp[i + kGfSize] = g_exp[i];
    g_inverse[0] = 0;
    g_inverse[1] = 1;
    for (int i = 2; i <= kGfSize; i++) g_inverse[i] = g_exp[kGfSize - g_log[i]];
    for (int a = 0; a <= kGfSize; a++)
        for (int b = 0; b <= kGfSize; b++)
            g_mul[a][b] = (a == 0 || b == 0) ? 0 : g_exp[Modnn(g_log[a] + g_log[b])];
}

inline uint8_t Mul(uint8_t a, uint8_t b) { return g_mul[a][b]; }

// dst ^= c * src, byte by byte; 16 bytes per step, then the rest.
void AddMul(uint8_t* dst, const uint8_t* src, uint8_t c, int size) {
    if (c == 0) return;
    const uint8_t* row = g_mul[c];
    int i = 0;
    for (; i + 16 <= size; i += 16) {
        dst[i + 0] ^= row[src[i + 0]];
        dst[i + 1] ^= row[src[i + 1]];
        dst[i + 2] ^= row[src[i + 2]];
        dst[i + 3] ^= row[src[i + 3]];
        dst[i + 4] ^= row[src[i + 4]];
        dst[i + 5] ^= row[src[i + 5]];
        dst[i + 6] ^= row[src[i + 6]];
        dst[i + 7] ^= row[src[i + 7]];
        dst[i + 8] ^= row[src[i + 8]];
        dst[i + 9] ^= row[src[i + 9]];
        dst[i + 10] ^= row[src[i + 10]];
        dst[i + 11] ^= row[src[i + 11]];
        dst[i + 12] ^= row[src[i + 12]];
        dst[i + 13] ^= row[src[i + 13]];
        dst[i + 14] ^= row[src[i + 14]];
        dst[i + 15] ^= row[src[i + 15]];
    }
    for (; i < size; i++) dst[i] ^= row[src[i]];
}

// c (n x k) = a (n x m) * b (m x k)
void MatMul(const uint8_t* a, const uint8_t* b, uint8_t* c, int n, int m, int k) {
    for (int row = 0; row < n; row++)
        for (int col = 0; col < k; col++) {
            uint8_t acc = 0;
            for (int i = 0; i < m; i++) acc ^= Mul(a[row * m + i], b[i * k + col]);
            c[row * k + col] = acc;
        }
}

// Inverts in place the k x k Vandermonde matrix whose row i holds the powers of point p_i
// (column 1 holds the points): the coefficients of P(x) = prod (x - p_i), then one synthetic
// division per point gives a column of the inverse.
void InvertVandermonde(uint8_t* src, int k) {
    if (k == 1) return;
    uint8_t* c = static_cast<uint8_t*>(SafeMalloc(size_t(k), "invert_vdm c"));
    uint8_t* b = static_cast<uint8_t*>(SafeMalloc(size_t(k), "invert_vdm b"));
    uint8_t* p = static_cast<uint8_t*>(SafeMalloc(size_t(k), "invert_vdm p"));
    for (int i = 0; i < k; i++) {
        c[i] = 0;
        p[i] = src[i * k + 1];
    }
    // P(x) = x^k + c[k-1] x^(k-1) + ... + c[0], built one factor at a time
    c[k - 1] = p[0];
    for (int i = 1; i < k; i++) {
        const uint8_t pi = p[i];
        for (int j = k - 1 - (i - 1); j < k - 1; j++) c[j] ^= Mul(pi, c[j + 1]);
        c[k - 1] ^= pi;
    }
    for (int row = 0; row < k; row++) {
        const uint8_t x = p[row];
        uint8_t t = 1;
        b[k - 1] = 1;  // quotient P(x) / (x - p_row), its value at p_row accumulated in t
        for (int i = k - 2; i >= 0; i--) {
            b[i] = c[i + 1] ^ Mul(x, b[i + 1]);
            t = Mul(x, t) ^ b[i];
        }
        for (int col = 0; col < k; col++) src[col * k + row] = Mul(g_inverse[t], b[col]);
    }
    std::free(c);
    std::free(b);
    std::free(p);
}

uint64_t CheckWord(const wfec_code* code) {
    return uint64_t(uint32_t(code->k) ^ uint32_t(code->n) ^ kCheckConstant) ^
           uint64_t(reinterpret_cast<uintptr_t>(code->enc_matrix));
}

}  // namespace

wfec_code* wfec_new(int32_t k, int32_t n) {
    std::call_once(g_tablesOnce, BuildTables);
    if (k > kGfSize + 1 || n > kGfSize + 1 || k > n || k < 1) {
        std::fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, kGfSize);
        return nullptr;
    }
    wfec_code* code = static_cast<wfec_code*>(SafeMalloc(sizeof(wfec_code), "new_code"));
    code->k = k;
    code->n = n;
    code->enc_matrix = static_cast<uint8_t*>(SafeMalloc(size_t(n) * k, "new_code->enc_matrix"));
    code->magic = CheckWord(code);

    uint8_t* tmp = static_cast<uint8_t*>(SafeMalloc(size_t(n) * k, "tmp_m"));
    // V: row 0 is the point 0 (1, 0, 0, ...), row r >= 1 the powers of a^(r-1)
    tmp[0] = 1;
    for (int col = 1; col < k; col++) tmp[col] = 0;
    for (int row = 0; row < n - 1; row++)
        for (int col = 0; col < k; col++) tmp[(row + 1) * k + col] = g_exp[Modnn(row * col)];
    InvertVandermonde(tmp, k);
    MatMul(tmp + k * k, tmp, code->enc_matrix + k * k, n - k, k, k);
    std::memset(code->enc_matrix, 0, size_t(k) * k);
    for (int i = 0; i < k; i++) code->enc_matrix[i * k + i] = 1;
    std::free(tmp);
    return code;
}

void wfec_encode(const wfec_code* code, const uint8_t* const* src, uint8_t* dst, int32_t index,
                 int32_t size) {
    const int k = code->k;
    if (index < 0 || index >= code->n) {
        std::fprintf(stderr, "Invalid index %d (max %d)\n", index, code->n - 1);
        return;
    }
    if (size <= 0) return;
    if (index < k) {
        std::memcpy(dst, src[index], size_t(size));
        return;
    }
    const uint8_t* row = &code->enc_matrix[index * k];
    std::memset(dst, 0, size_t(size));
    for (int i = 0; i < k; i++) AddMul(dst, src[i], row[i], size);
}

void wfec_free(wfec_code* code) {
    if (code == nullptr || code->magic != CheckWord(code)) {
        std::fprintf(stderr, "bad parameters to wfec_free\n");
        return;
    }
    std::free(code->enc_matrix);
    std::free(code);
}

const uint8_t* wfec_gf_exp() { return g_exp; }
const int32_t* wfec_gf_log() { return g_log; }
const uint8_t* wfec_gf_inverse() { return g_inverse; }
uint8_t wfec_gf_mul(uint8_t a, uint8_t b) { return g_mul[a][b]; }
