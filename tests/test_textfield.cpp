// Fixed-size text fields: how much of a text is kept and what fills the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "textfield.h"

TEST(TextField, KeepsWhatFitsAndZeroFillsTheRest) {
    struct Case {
        const char* text;
        bool terminated;    // CopyTextField (always ends with a zero byte) or CopyPaddedField
        const char* want;   // the 6-byte field, as bytes
    };
    const Case cases[] = {
        {"abc", true, "abc\0\0\0"},     {"abcdef", true, "abcde\0"},
        {"abcdefgh", true, "abcde\0"},  {"", true, "\0\0\0\0\0\0"},
        {nullptr, true, "\0\0\0\0\0\0"}, {"abc", false, "abc\0\0\0"},
        {"abcdef", false, "abcdef"},    {"abcdefgh", false, "abcdef"},
        {nullptr, false, "\0\0\0\0\0\0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " " << c.terminated);
        char field[8];
        memset(field, 'x', sizeof field);
        if (c.terminated) {
            CopyTextField(field, 6, c.text);
        } else {
            CopyPaddedField(field, 6, c.text);
        }
        EXPECT_EQ(std::string(field, 6), std::string(c.want, 6));
        EXPECT_EQ(std::string(field + 6, 2), "xx");  // nothing past the field
    }
}
