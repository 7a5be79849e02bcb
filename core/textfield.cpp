/*
 * Zeroes a fixed-size field, then copies the text into it, bounded by strnlen.
 */
#include "textfield.h"

#include <cstring>

void CopyPaddedField(char* field, size_t size, const char* text) {
    memset(field, 0, size);
    if (text) memcpy(field, text, strnlen(text, size));
}

void CopyTextField(char* field, size_t size, const char* text) {
    // Without this, size - 1 would wrap to a huge length.
    if (size == 0) return;
    CopyPaddedField(field, size - 1, text);
    field[size - 1] = '\0';
}
