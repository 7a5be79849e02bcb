// Fixed-size text fields of the core's records and messages (names, addresses, codes).
#pragma once

#include <cstddef>

// Copies a text into a field of `size` bytes: at most `size` bytes of it, zero-filled behind;
// a text that fills the field has no zero byte at its end. A null text leaves all zeros.
void CopyPaddedField(char* field, size_t size, const char* text);

// As CopyPaddedField, but the field always ends with a zero byte: at most size - 1 bytes of
// the text are kept.
void CopyTextField(char* field, size_t size, const char* text);
