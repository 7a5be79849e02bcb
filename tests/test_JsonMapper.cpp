// The table-driven JSON mapper: one table of cases per direction over one record that has a
// field of every kind, then the file halves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "JsonMapper.h"
#include "trace_capture.h"

namespace {

// Runs a table-driven mapper between JSON and plain C records in both directions. Rec and its
// nested Inner are the targets, and descriptor tables tell the mapper where each member lies, by
// offset and size. Read parses a text into a freshly poisoned record and collects the trace, while
// Write turns a record into compact text; two case tables drive them. The later tests go through
// real files. Records filled by the reader own heap pointers and end in FreeOwned, whereas records
// built for writing point at local variables and must never go there.
struct Inner {
    int32_t a;
    char s[8];
};

// Has to stay plain data: the tests fill it with memset and the tables use offsetof. The small
// sizes matter to the cases, for example text holds 7 characters and the closing zero.
struct Rec {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    float f;
    double d;
    char text[8];
    Inner inner;
    int32_t nums[3];
    char texts[2][6];
    Inner objs[2];
    char* sp;
    Inner* op;
    uint8_t bytes[2];
    char* sps[2];
    Inner* ops[2];
};

// A descriptor for a single field. The last three values are the sub-table, element count and
// element type, which only arrays and records need.
#define F(type, key, opt, member) \
    {(int32_t)sizeof(Rec), type, key, opt, offsetof(Rec, member), (int32_t)sizeof(((Rec*)0)->member), nullptr, 0, 0}
// The size given is that of the whole member, not of one element. For texts it is 12 bytes with a
// count of 2, so elements lie 6 bytes apart.
#define A(key, opt, member, count, etype, sub)                                                                 \
    {(int32_t)sizeof(Rec), JT_ARRAY, key, opt, offsetof(Rec, member), (int32_t)sizeof(((Rec*)0)->member), sub, \
     count, etype}
// Closes each table. Tables are passed as bare pointers without a length, so the mapper needs this
// entry to know where to stop.
#define END {0, 0, nullptr, 0, 0, 0, nullptr, 0, 0}

// Offsets are relative to Inner, so the one table serves the embedded record, the array elements
// and the pointed-to records alike.
const JsonDesc kInner[] = {
    {(int32_t)sizeof(Inner), JT_INT32, "a", 1, offsetof(Inner, a), 4, nullptr, 0, 0},
    {(int32_t)sizeof(Inner), JT_STRING, "s", 1, offsetof(Inner, s), 8, nullptr, 0, 0},
    END,
};

// Every member optional: each case supplies what it is about.
const JsonDesc kAll[] = {
    F(JT_UINT8, "u8", 1, u8),
    F(JT_UINT16, "u16", 1, u16),
    F(JT_UINT32, "u32", 1, u32),
    F(JT_INT8, "i8", 1, i8),
    F(JT_INT16, "i16", 1, i16),
    F(JT_INT32, "i32", 1, i32),
    F(JT_FLOAT, "f", 1, f),
    F(JT_DOUBLE, "d", 1, d),
    F(JT_STRING, "text", 1, text),
    {(int32_t)sizeof(Rec), JT_OBJECT, "inner", 1, offsetof(Rec, inner), (int32_t)sizeof(Inner), kInner, 0, 0},
    A("nums", 1, nums, 3, JT_INT32, nullptr),
    A("texts", 1, texts, 2, JT_STRING, nullptr),
    A("objs", 1, objs, 2, JT_OBJECT, kInner),
    F(JT_STRING_PTR, "sp", 1, sp),
    {(int32_t)sizeof(Rec), JT_OBJECT_PTR, "op", 1, offsetof(Rec, op), (int32_t)sizeof(Inner*), kInner, 0, 0},
    END,
};

// Needs each pointer to be null or from the heap, so the record must have gone through Poison or a
// zeroing memset before the read. free(nullptr) does nothing, which covers members that were not
// read. Inner holds no pointers, so one free per record is enough. The pointers are not reset:
// call it once per record.
void FreeOwned(Rec& r) {
    free(r.sp);
    free(r.op);
    for (char* p : r.sps) free(p);
    for (Inner* p : r.ops) free(p);
}

// Fills a record with 0x5A bytes, so that "untouched" and "cleared" can be told apart; the
// pointers that the reader may own start null.
void Poison(Rec& r) {
    // An int32_t left alone then reads 0x5A5A5A5A, while a cleared one reads 0. The pointers are
    // nulled afterwards, or FreeOwned would pass this pattern to free.
    memset(&r, 0x5A, sizeof r);
    r.sp = nullptr;
    r.op = nullptr;
    for (auto& p : r.sps) p = nullptr;
    for (auto& p : r.ops) p = nullptr;
}

// Returns the mapper's own code and leaves the record for the caller to check and free. The trace
// is handed over only when asked for.
int Read(const JsonDesc* table, const std::string& json, Rec& r, std::string* trace = nullptr) {
    Poison(r);
    cJSON* root = cJSON_Parse(json.c_str());
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function returning int.
    EXPECT_NE(root, nullptr) << json;
    TraceCapture t;
    int ret = Json2Obj(table, root, &r);
    // The tree is gone before the caller looks at the record, so text behind sp or sps has to be a
    // copy and not a pointer into the tree.
    cJSON_Delete(root);
    if (trace) {
        trace->clear();
        // Lines are joined without a separator; the expected texts carry their own line ends.
        for (const auto& line : t.Lines()) *trace += line;
    }
    return ret;
}

// A kind that does not fit the field; a null for an invalid field type answers -1.
const char kTypeFail[] = "check cjson type for obj fail ret:-2 \n";
const char kNullTypeFail[] = "check cjson type for obj fail ret:-1 \n";

// The code tells at which level a read failed. A wrong kind gives -3 on a direct field, -5 inside
// an embedded record and -12 inside a record element, while a pointed-to record hands up the inner
// -3 unchanged.
TEST(JsonMapper, ReadCases) {
    // Same field as in kAll but with the optional flag 0: two values for three places then fail
    // with -6 instead of being padded with zeros.
    const JsonDesc requiredNums[] = {A("nums", 0, nums, 3, JT_INT32, nullptr), END};
    const JsonDesc requiredI32[] = {F(JT_INT32, "i32", 0, i32), END};
    const JsonDesc badType[] = {{(int32_t)sizeof(Rec), 14, "x", 1, offsetof(Rec, i32), 4, nullptr, 0, 0}, END};
    const JsonDesc noSub[] = {A("objs", 1, objs, 2, JT_OBJECT, nullptr), END};
    // An array as element type is refused with -14, so arrays do not nest directly.
    const JsonDesc badElem[] = {A("nums", 1, nums, 3, JT_ARRAY, nullptr), END};
    const JsonDesc bytes[] = {A("bytes", 1, bytes, 2, JT_UINT8, nullptr), END};
    const JsonDesc ptrs[] = {
        {(int32_t)sizeof(Rec), JT_ARRAY, "sps", 1, offsetof(Rec, sps), (int32_t)sizeof(char*) * 2, nullptr, 2,
         JT_STRING_PTR},
        {(int32_t)sizeof(Rec), JT_ARRAY, "ops", 1, offsetof(Rec, ops), (int32_t)sizeof(Inner*) * 2, kInner, 2,
         JT_OBJECT_PTR},
        END};
    struct Case {
        const char* name;
        const JsonDesc* table;
        std::string json;
        int ret;
        std::string trace;
        // Null for the cases that fail: they check the code and the trace, not what the record
        // holds afterwards.
        std::function<void(const Rec&)> check;
    };
    const std::vector<Case> cases = {
        {"null reads as empty text and zero", kAll, R"({"text":null,"i32":null,"d":null})", 0, "",
         [](const Rec& r) {
             // The field was full of 0x5A, so the empty text proves that null clears it rather
             // than skipping it.
             EXPECT_STREQ(r.text, "");
             EXPECT_EQ(r.i32, 0);
             EXPECT_EQ(r.d, 0.0);
         }},
        {"true into an int is 1, false 0", kAll, R"({"i32":true,"u8":false,"i16":true})", 0, "",
         [](const Rec& r) {
             // Integer fields take booleans as 1 and 0; the next case shows that a double refuses
             // them.
             EXPECT_EQ(r.i32, 1);
             EXPECT_EQ(r.u8, 0);
             EXPECT_EQ(r.i16, 1);
         }},
        {"true into a double fails", kAll, R"({"d":true})", -3, kTypeFail, nullptr},
        {"numbers cut to the field width", kAll,
         R"({"u8":300,"u16":-1,"u32":4000000000,"i8":200,"i16":-2,"i32":-7,"f":1.5,"d":-2.25})", 0, "",
         [](const Rec& r) {
             // Only the low bits are kept: 300 - 256 = 44, -1 becomes 65535 in 16 bits, and 200 -
             // 256 = -56 in a signed byte.
             EXPECT_EQ(r.u8, 44);
             EXPECT_EQ(r.u16, 65535);
             // Above INT_MAX, where cJSON's valueint saturates at 2147483647, so the value has to
             // come from the double.
             EXPECT_EQ(r.u32, 4000000000u);
             EXPECT_EQ(r.i8, -56);
             EXPECT_EQ(r.i16, -2);
             EXPECT_EQ(r.i32, -7);
             EXPECT_EQ(r.f, 1.5f);
             EXPECT_EQ(r.d, -2.25);
         }},
        {"text of size - 1 bytes fits", kAll, R"({"text":"1234567"})", 0, "",
         [](const Rec& r) { EXPECT_STREQ(r.text, "1234567"); }},
        {"text of size bytes is cut", kAll, R"({"text":"12345678"})", 0,
         "warrning!!!, parameter size 8 not enough, valuestring length:8.\n",
         [](const Rec& r) { EXPECT_STREQ(r.text, "1234567"); }},
        {"long text is cut", kAll, R"({"text":"123456789abcdef"})", 0,
         "warrning!!!, parameter size 8 not enough, valuestring length:15.\n",
         [](const Rec& r) { EXPECT_STREQ(r.text, "1234567"); }},
        {"letter case of keys is ignored", kAll, R"({"I32":5,"TEXT":"ab","Inner":{"A":3}})", 0, "",
         [](const Rec& r) {
             EXPECT_EQ(r.i32, 5);
             EXPECT_STREQ(r.text, "ab");
             // The rule holds at each level: "Inner" finds inner, and "A" inside it finds a.
             EXPECT_EQ(r.inner.a, 3);
         }},
        {"missing optional members are cleared", kAll, "{}", 0, "",
         [](const Rec& r) {
             // Nothing is supplied, so each of these would still show the 0x5A pattern if the
             // reader skipped missing members. The last number and a record element show that
             // arrays are cleared as well.
             EXPECT_EQ(r.i32, 0);
             EXPECT_STREQ(r.text, "");
             EXPECT_EQ(r.nums[2], 0);
             EXPECT_EQ(r.objs[1].a, 0);
         }},
        {"missing required member", requiredI32, "{}", -2, "", nullptr},
        {"wrong kind for a text", kAll, R"({"text":5})", -3, kTypeFail, nullptr},
        {"longer array fills arrayCount and ignores the rest", kAll, R"({"nums":[1,2,3,4,5]})", 0, "",
         [](const Rec& r) {
             // The count of 3 is the limit. Storing the 4 and the 5 as well would run past nums
             // into texts, the next member.
             EXPECT_EQ(r.nums[0], 1);
             EXPECT_EQ(r.nums[2], 3);
         }},
        {"shorter required array fails", requiredNums, R"({"nums":[1,2]})", -6, "", nullptr},
        {"shorter optional array clears then fills", kAll, R"({"nums":[9]})", 0, "",
         [](const Rec& r) {
             // One value for three places: 9 is stored and the other two are 0, not the 0x5A
             // pattern.
             EXPECT_EQ(r.nums[0], 9);
             EXPECT_EQ(r.nums[1], 0);
             EXPECT_EQ(r.nums[2], 0);
         }},
        {"object with members reads as an array", kAll, R"({"nums":{"x":4,"y":5,"z":6}})", 0, "",
         [](const Rec& r) {
             // cJSON links the members of an object in the same child list as the elements of an
             // array, so x, y and z are taken in order and their keys play no part.
             EXPECT_EQ(r.nums[0], 4);
             EXPECT_EQ(r.nums[2], 6);
         }},
        {"empty object is not an array", kAll, R"({"nums":{}})", -3, kTypeFail, nullptr},
        {"element of another kind reads as its value fields", kAll, R"({"nums":["x",true,2]})", 0, "",
         [](const Rec& r) {
             // Elements are not checked for kind as fields are: cJSON leaves the integer value of
             // a string at 0 and sets that of true to 1.
             EXPECT_EQ(r.nums[0], 0);
             EXPECT_EQ(r.nums[1], 1);
             EXPECT_EQ(r.nums[2], 2);
         }},
        {"text elements use the stride", kAll, R"({"texts":["abcde","abcdefgh"]})", 0,
         "warrning!!!, parameter size 6 not enough, valuestring length:8.\n",
         [](const Rec& r) {
             // Each element has 12 / 2 = 6 bytes, that is 5 characters and the zero. The first
             // text just fits; the second, of 8 bytes, is cut and causes the one trace line.
             EXPECT_STREQ(r.texts[0], "abcde");
             EXPECT_STREQ(r.texts[1], "abcde");
         }},
        {"record elements; a non-object element is an empty record", kAll,
         R"({"objs":[{"a":1,"s":"x"},7]})", 0, "",
         [](const Rec& r) {
             EXPECT_EQ(r.objs[0].a, 1);
             EXPECT_STREQ(r.objs[0].s, "x");
             // The number 7 has no members, so the optional fields of Inner are cleared as for an
             // empty object.
             EXPECT_EQ(r.objs[1].a, 0);
             EXPECT_STREQ(r.objs[1].s, "");
         }},
        {"failing record element", kAll, R"({"objs":[{"a":"x"}]})", -12, kTypeFail, nullptr},
        {"failing inner record", kAll, R"({"inner":{"s":1}})", -5, kTypeFail, nullptr},
        {"record elements without a table", noSub, R"({"objs":[{}]})", -11, "", nullptr},
        {"invalid element type", badElem, R"({"nums":[1]})", -14, "", nullptr},
        {"invalid field type with the member present", badType, R"({"x":1})", -3, kTypeFail, nullptr},
        {"invalid field type with a null member", badType, R"({"x":null})", -3, kNullTypeFail, nullptr},
        {"invalid field type, member missing", badType, "{}", 0, "",
         [](const Rec& r) { EXPECT_EQ(r.i32, 0); }},
        {"byte elements", bytes, R"({"bytes":[1,513]})", 0, "",
         [](const Rec& r) {
             EXPECT_EQ(r.bytes[0], 1);
             // 513 = 2 * 256 + 1, so the low byte stored is 1.
             EXPECT_EQ(r.bytes[1], 1);
         }},
        {"pointed-to text and record", kAll, R"({"sp":"hello","op":{"a":4,"s":"in"}})", 0, "",
         [](const Rec& r) {
             // ASSERT leaves only this lambda when it fails, so the null pointer is not followed
             // and the loop still reaches FreeOwned.
             ASSERT_NE(r.sp, nullptr);
             EXPECT_STREQ(r.sp, "hello");
             ASSERT_NE(r.op, nullptr);
             EXPECT_EQ(r.op->a, 4);
             EXPECT_STREQ(r.op->s, "in");
         }},
        {"null pointed-to text", kAll, R"({"sp":null})", 0, "", [](const Rec& r) { EXPECT_EQ(r.sp, nullptr); }},
        {"failing pointed-to record passes the inner code up", kAll, R"({"op":{"a":[]}})", -3, kTypeFail, nullptr},
        {"pointer elements", ptrs, R"({"sps":["a",null],"ops":[{"a":1},{"a":2}]})", 0, "",
         [](const Rec& r) {
             EXPECT_STREQ(r.sps[0], "a");
             // A null in the list becomes a null pointer in its own place; the list is not closed
             // up.
             EXPECT_EQ(r.sps[1], nullptr);
             ASSERT_NE(r.ops[1], nullptr);
             EXPECT_EQ(r.ops[1]->a, 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rec r;
        std::string trace;
        EXPECT_EQ(Read(c.table, c.json, r, &trace), c.ret);
        EXPECT_EQ(trace, c.trace);
        if (c.check) c.check(r);
        // Runs after failed reads too, so a failure must leave each pointer either null or fit for
        // free.
        FreeOwned(r);
    }
}

// The mapper adds members to a root object made here. The text is returned even when the mapper
// fails, so a case can see what had been added by then.
std::string Write(const JsonDesc* table, const Rec& r, int* ret) {
    cJSON* root = cJSON_CreateObject();
    *ret = Obj2Json(table, root, &r);
    char* text = cJSON_PrintUnformatted(root);
    // Building a std::string from a null pointer is undefined, so a failed print becomes an empty
    // text.
    std::string out = text ? text : "";
    // The printed buffer belongs to the caller; plain free matches cJSON's default allocator.
    free(text);
    cJSON_Delete(root);
    return out;
}

// One fully filled record serves nearly all cases, and each table picks the members it is about.
// Its pointers lead to the locals above it, so nothing here is freed.
TEST(JsonMapper, WriteCases) {
    Inner inners[2] = {{7, "p"}, {8, "q"}};
    char hello[] = "hello";
    Rec full;
    memset(&full, 0, sizeof full);
    full.u8 = 255;
    // The unsigned fields hold their highest values, so a signed conversion on the way would show
    // up as -1.
    full.u16 = 65535;
    full.u32 = 4294967295u;
    full.i8 = -5;
    full.i16 = -300;
    full.i32 = -70000;
    full.f = 1.5f;
    full.d = 0.25;
    // The writer has to stop at the field size of 8; looking for a zero byte would carry it on
    // into inner.
    memcpy(full.text, "abcdefgh", 8);  // no zero byte inside the field
    full.inner = {3, "in"};
    full.nums[0] = 1;
    full.nums[1] = -2;
    full.nums[2] = 3;
    // Fills its 6-byte place to the end, while "x" in the next one is copied with its zero; both
    // ways of ending a text must work.
    memcpy(full.texts[0], "abcdef", 6);
    memcpy(full.texts[1], "x", 2);
    full.objs[0] = {1, "o1"};
    full.objs[1] = {2, "o2"};
    full.sp = hello;
    full.op = &inners[0];
    full.bytes[0] = 200;
    full.bytes[1] = 1;
    full.sps[0] = nullptr;
    full.sps[1] = hello;
    full.ops[0] = &inners[0];
    full.ops[1] = &inners[1];

    const JsonDesc empty[] = {END};
    // A null record pointer fails here with the flag 0, and also in the file test below, where
    // kAll marks op as optional: the flag does not help when writing.
    const JsonDesc ptrNull[] = {
        {(int32_t)sizeof(Rec), JT_OBJECT_PTR, "op", 0, offsetof(Rec, op), 8, kInner, 0, 0}, END};
    const JsonDesc badType[] = {{(int32_t)sizeof(Rec), 0, "x", 0, 0, 4, nullptr, 0, 0}, END};
    const JsonDesc badElem[] = {A("nums", 0, nums, 3, 11, nullptr), END};
    const JsonDesc noSub[] = {A("objs", 0, objs, 2, JT_OBJECT, nullptr), END};
    const JsonDesc nullText[] = {F(JT_STRING_PTR, "sp", 0, sp), END};
    // The second entry lays a count of 0 over nums, which must give an empty list rather than drop
    // the member.
    const JsonDesc bytes[] = {A("bytes", 0, bytes, 2, JT_UINT8, nullptr), A("nums", 0, nums, 0, JT_INT32, nullptr),
                              END};
    // Treats single fields as arrays of one element, to reach element types for which Rec has no
    // array. The unsigned element 4294967295 comes out as -1, although the same value as a plain
    // field is written unsigned.
    const JsonDesc reals[] = {A("f", 0, f, 1, JT_FLOAT, nullptr), A("d", 0, d, 1, JT_DOUBLE, nullptr),
                              A("u32", 0, u32, 1, JT_UINT32, nullptr), END};
    const JsonDesc ptrs[] = {
        {(int32_t)sizeof(Rec), JT_ARRAY, "sps", 0, offsetof(Rec, sps), (int32_t)sizeof(char*) * 2, nullptr, 2,
         JT_STRING_PTR},
        {(int32_t)sizeof(Rec), JT_ARRAY, "ops", 0, offsetof(Rec, ops), (int32_t)sizeof(Inner*) * 2, kInner, 2,
         JT_OBJECT_PTR},
        END};
    // A shallow copy: sps and ops still point to the same objects as in full, and only the two
    // single pointers are cleared.
    Rec noPtr = full;
    noPtr.op = nullptr;
    noPtr.sp = nullptr;

    struct Case {
        const char* name;
        const JsonDesc* table;
        const Rec* rec;
        int ret;
        std::string json;  // compact form of what was added
    };
    // The failing cases expect "{}": a refused member leaves nothing behind, not even an empty
    // list under its key.
    const std::vector<Case> cases = {
        {"every kind, in table order", kAll, &full, 0,
         R"({"u8":255,"u16":65535,"u32":4294967295,"i8":-5,"i16":-300,"i32":-70000,"f":1.5,"d":0.25,)"
         R"("text":"abcdefgh","inner":{"a":3,"s":"in"},"nums":[1,-2,3],"texts":["abcdef","x"],)"
         R"("objs":[{"a":1,"s":"o1"},{"a":2,"s":"o2"}],"sp":"hello","op":{"a":7,"s":"p"}})"},
        {"empty table leaves the object empty", empty, &full, 0, "{}"},
        {"null pointer for a pointed-to record", ptrNull, &noPtr, -2, "{}"},
        {"null text pointer is written as null", nullText, &noPtr, 0, R"({"sp":null})"},
        {"invalid field type", badType, &full, -3, "{}"},
        {"invalid element type", badElem, &full, -4, "{}"},
        {"record elements without a table", noSub, &full, -4, "{}"},
        {"byte elements and an empty int array", bytes, &full, 0, R"({"bytes":[200,1],"nums":[]})"},
        {"float, double and unsigned arrays (unsigned passed as signed)", reals, &full, 0,
         R"({"f":[1.5],"d":[0.25],"u32":[-1]})"},
        {"pointer elements", ptrs, &full, 0, R"({"sps":[null,"hello"],"ops":[{"a":7,"s":"p"},{"a":8,"s":"q"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ret = 1;
        // Has to come before the check of ret, which Write fills in.
        EXPECT_EQ(Write(c.table, *c.rec, &ret), c.json);
        EXPECT_EQ(ret, c.ret);
    }
}

TEST(JsonMapper, RoundTripThroughAFile) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/plx_json_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/rec.json";
    Rec in;
    // Also sets the pointers to null, which the first write below relies on to fail.
    memset(&in, 0, sizeof in);
    in.u32 = 123456;
    in.i8 = -1;
    in.d = 3.5;
    // 4 bytes in UTF-8 and the zero, so it fits in the 8 bytes uncut.
    strcpy(in.text, "añb");
    in.objs[1] = {9, "nine"};
    in.nums[1] = 42;
    // The writer needs every pointed-to record: without one the file is not touched.
    EXPECT_EQ(Obj2JsonFile(path.c_str(), kAll, &in), -2);
    // The failed conversion must not even have created the file.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Points into the record itself, which is enough for the writer. For that reason in is never
    // passed to FreeOwned.
    in.op = &in.inner;
    ASSERT_EQ(Obj2JsonFile(path.c_str(), kAll, &in), 0);

    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str().front(), '{');
    EXPECT_EQ(text.str().back(), '}');  // no line break added

    Rec out;
    // Makes the matches below come from the file, and gives the reader null pointers to start
    // from.
    Poison(out);
    ASSERT_EQ(JsonFile2Obj(path.c_str(), kAll, &out), 0);
    EXPECT_EQ(out.u32, 123456u);
    EXPECT_EQ(out.i8, -1);
    EXPECT_EQ(out.d, 3.5);
    EXPECT_STREQ(out.text, "añb");
    EXPECT_EQ(out.objs[1].a, 9);
    EXPECT_STREQ(out.objs[1].s, "nine");
    EXPECT_EQ(out.nums[1], 42);
    EXPECT_EQ(out.sp, nullptr);  // a null text pointer is written as null and read as null
    // Read back as a record of its own on the heap, unlike in.op, so out has to be freed.
    ASSERT_NE(out.op, nullptr);
    FreeOwned(out);
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

// Files that give no tree: the call answers -1 and leaves the record untouched.
TEST(JsonMapper, UnreadableFilesLeaveTheRecordUntouched) {
    char dir[] = "/tmp/plx_json_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base(dir);
    auto put = [&](const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned.
        std::ofstream(base + "/" + name, std::ios::binary) << content;
        return base + "/" + name;
    };
    std::string good = put("good.json", R"({"i32":5})");
    // Leads to a file that reads well by its own name, so the refusal can only be due to the link.
    ASSERT_EQ(symlink(good.c_str(), (base + "/link.json").c_str()), 0);
    // Nothing ever writes to it: a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((base + "/fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((base + "/dir.json").c_str(), 0700), 0);
    // Well-formed JSON of 8 + JSON_FILE_MAX_BYTES + 1 bytes, so only its size can be the reason
    // for the refusal.
    std::string big = "{\"i32\":5" + std::string(JSON_FILE_MAX_BYTES, ' ') + "}";
    const std::vector<std::string> paths = {
        put("empty.json", ""), put("brace.json", "{"), put("text.json", "not json at all"),
        base + "/missing.json", base + "/link.json", base + "/fifo.json", base + "/dir.json",
        put("big.json", big),
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        Rec r;
        Poison(r);
        EXPECT_EQ(LoadJsonFile(p.c_str()), nullptr);
        EXPECT_EQ(JsonFile2Obj(p.c_str(), kAll, &r), -1);
        // The value set by Poison; 0 here would mean that the record was cleared before the file
        // was found unusable.
        EXPECT_EQ(r.i32, 0x5A5A5A5A);
    }
    // Just under the cap is read.
    Rec r;
    memset(&r, 0, sizeof r);
    // 8 bytes before the padding and 1 after it add up to exactly JSON_FILE_MAX_BYTES, the largest
    // size shown to be accepted.
    std::string fits = put("fits.json", "{\"i32\":5" + std::string(JSON_FILE_MAX_BYTES - 9, ' ') + "}");
    EXPECT_EQ(JsonFile2Obj(fits.c_str(), kAll, &r), 0);
    EXPECT_EQ(r.i32, 5);
    // The file is good in both calls, so the -1 comes from the missing table or record.
    EXPECT_EQ(JsonFile2Obj(good.c_str(), nullptr, &r), -1);
    EXPECT_EQ(JsonFile2Obj(good.c_str(), kAll, nullptr), -1);
    FreeOwned(r);
    EXPECT_EQ(system(("rm -rf " + base).c_str()), 0);
}

// A save has to put a new regular file in the place of the link and leave the file behind the link
// as it was.
TEST(JsonMapper, SaveReplacesALinkInsteadOfWritingThroughIt) {
    char dir[] = "/tmp/plx_json_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base(dir);
    std::string target = base + "/target", link = base + "/out.json";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    cJSON* root = cJSON_CreateObject();
    // The two refused calls come first, while the link is still in place.
    EXPECT_EQ(SaveJsonFile(nullptr, root), -1);
    EXPECT_EQ(SaveJsonFile(link.c_str(), nullptr), -1);
    EXPECT_EQ(SaveJsonFile(link.c_str(), root), 0);
    // A directory that does not exist gives -3, distinct from the -1 for missing arguments.
    EXPECT_EQ(SaveJsonFile((base + "/no/such/dir.json").c_str(), root), -3);
    cJSON_Delete(root);
    std::ifstream t(target);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string content((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");
    struct stat st;
    // lstat looks at the path itself; stat would follow a remaining link to target and report a
    // regular file in either case.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(system(("rm -rf " + base).c_str()), 0);
}

}  // namespace
