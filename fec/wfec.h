// Systematic Reed-Solomon erasure code over GF(2^8) (Vandermonde construction): from k source
// packets it makes up to n - k parity packets of the same size; any k of the n packets, each
// known by its index, give the k sources back. Messages go to standard error.
#pragma once

#include <cstdint>

struct wfec_code {
    uint64_t magic;        // k ^ n ^ a fixed constant, XORed with enc_matrix's address
    int32_t k;             // source packets
    int32_t n;             // source plus parity packets
    uint8_t* enc_matrix;   // n x k, row by row; rows 0..k-1 are the identity
};

// Builds the field tables on first use, then the code for 1 <= k <= n <= 256; null when k or n
// is invalid. Ends the process with status 1 when memory runs out.
wfec_code* wfec_new(int32_t k, int32_t n);
// Writes packet `index` (< k: source copy, < n: parity) of size bytes into dst.
void wfec_encode(const wfec_code* code, const uint8_t* const* src, uint8_t* dst, int32_t index,
                 int32_t size);
// Frees the code; a null or damaged handle is reported and nothing is freed.
void wfec_free(wfec_code* code);

// Read-only views of the field tables (built by the first wfec_new), for checks.
const uint8_t* wfec_gf_exp();           // 510 entries
const int32_t* wfec_gf_log();           // 256 entries
const uint8_t* wfec_gf_inverse();       // 256 entries
uint8_t wfec_gf_mul(uint8_t a, uint8_t b);
