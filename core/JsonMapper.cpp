/*
 * Moves values between flat C records and cJSON trees by walking a descriptor table row by row,
 * and wraps both directions with file reading and writing. Reading goes file, parsed tree, kind
 * check per member, then a store at the row's byte offset; writing builds the whole tree first and
 * hands the printed text to the atomic file writer. Nested records recurse through the inner
 * table, and arrays have their own reader and writer because their elements are placed by computed
 * distances. No state is kept between calls. A read stops at the first failing row, so the record
 * then holds the fields stored up to there.
 */
#include "JsonMapper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atomicfile.h"
#include "trace.h"

namespace {

// Descriptor offsets count bytes, hence the byte pointer. Field values are moved with memcpy, so a
// field need not be aligned for its type.
unsigned char* At(void* record, size_t offset) { return static_cast<unsigned char*>(record) + offset; }
const unsigned char* At(const void* record, size_t offset) {
    return static_cast<const unsigned char*>(record) + offset;
}

// Width of a numeric element in an array, by type; 0 for the others.
size_t NumericWidth(int type) {
    // In numeric arrays this width is also the distance between elements; the descriptor's size
    // plays no part in placing them.
    switch (type) {
        case JT_UINT8: case JT_INT8: return 1;
        case JT_UINT16: case JT_INT16: return 2;
        case JT_UINT32: case JT_INT32: case JT_FLOAT: return 4;
        case JT_DOUBLE: return 8;
        default: return 0;
    }
}

// The value of a number item as its value fields stand: true reads as 1, false as 0.
double NumberOf(const cJSON* item) {
    if (cJSON_IsTrue(item)) return 1.0;
    if (cJSON_IsFalse(item)) return 0.0;
    return item->valuedouble;
}

// The integer value, clamped into int64 first so that any JSON number converts safely.
int64_t IntegerOf(const cJSON* item) {
    double v = NumberOf(item);
    // Only NaN differs from itself. It has to go before the cast, because converting NaN or a
    // value outside int64 is undefined in C++.
    if (!(v == v)) return 0;
    // The bound lies a little below 2^63 (about 9.223e18), so whatever passes both tests fits. The
    // final cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Stores a number item into a numeric field of the given type (cut to its width).
void StoreNumber(unsigned char* dst, int type, const cJSON* item) {
    // Integers too large for the field keep their low bits instead of being clamped or refused:
    // 300 in a JT_UINT8 field is stored as 44, and -1 as 255.
    int64_t i = IntegerOf(item);
    switch (type) {
        case JT_UINT8: { uint8_t v = static_cast<uint8_t>(i); memcpy(dst, &v, sizeof v); break; }
        case JT_UINT16: { uint16_t v = static_cast<uint16_t>(i); memcpy(dst, &v, sizeof v); break; }
        case JT_UINT32: { uint32_t v = static_cast<uint32_t>(i); memcpy(dst, &v, sizeof v); break; }
        // The step through the unsigned type picks the low bits first, then reads them as signed:
        // 200 becomes 0xC8 and is stored as -56.
        case JT_INT8: { int8_t v = static_cast<int8_t>(static_cast<uint8_t>(i)); memcpy(dst, &v, sizeof v); break; }
        case JT_INT16: { int16_t v = static_cast<int16_t>(static_cast<uint16_t>(i)); memcpy(dst, &v, sizeof v); break; }
        case JT_INT32: { int32_t v = static_cast<int32_t>(static_cast<uint32_t>(i)); memcpy(dst, &v, sizeof v); break; }
        // The floating kinds take the double directly, as the detour through IntegerOf would lose
        // the fraction.
        case JT_FLOAT: { float v = static_cast<float>(NumberOf(item)); memcpy(dst, &v, sizeof v); break; }
        case JT_DOUBLE: { double v = NumberOf(item); memcpy(dst, &v, sizeof v); break; }
        default: break;
    }
}

// Reads a numeric field as a double for the writer (unsigned without sign, signed with).
double LoadNumber(const unsigned char* src, int type) {
    // Integers of up to 32 bits fit a double exactly, so nothing is rounded on the way out.
    switch (type) {
        case JT_UINT8: { uint8_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_UINT16: { uint16_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_UINT32: { uint32_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_INT8: { int8_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_INT16: { int16_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_INT32: { int32_t v; memcpy(&v, src, sizeof v); return v; }
        case JT_FLOAT: { float v; memcpy(&v, src, sizeof v); return v; }
        case JT_DOUBLE: { double v; memcpy(&v, src, sizeof v); return v; }
        default: return 0;
    }
}

// Copies a text into a field of `capacity` bytes; a text that does not fit is shortened.
void StoreText(unsigned char* dst, int capacity, const cJSON* item) {
    if (capacity <= 0) return;
    const char* text = item->valuestring;
    // There is no text when CheckJsonType has turned a null into a string, or when an array
    // element, which is not kind-checked, is something other than a string. Both store an empty
    // text.
    if (!text) {
        dst[0] = 0;
        return;
    }
    size_t len = strlen(text);
    size_t cap = static_cast<size_t>(capacity);
    // Strictly less, because the zero byte needs a place too: a field of 8 bytes takes 7
    // characters, and "abcdefgh" is cut to "abcdefg".
    if (len < cap) {
        memcpy(dst, text, len + 1);
        return;
    }
    TracePlain("warrning!!!, parameter size %d not enough, valuestring length:%d.\n", capacity,
               len > INT_MAX ? INT_MAX : static_cast<int>(len));
    memcpy(dst, text, cap - 1);
    dst[cap - 1] = 0;
}

// A field text bounded by its capacity, as a zero-terminated string for cJSON.
std::string BoundedText(const unsigned char* src, int capacity) {
    if (capacity <= 0) return std::string();
    const char* p = reinterpret_cast<const char*>(src);
    // strnlen stops at the end of the field, so a text that fills it without a zero byte does not
    // run into the next member.
    return std::string(p, strnlen(p, static_cast<size_t>(capacity)));
}

// Text and pointer elements lie size / arrayCount bytes apart.
size_t Stride(const JsonDesc* d) {
    // With size 96 and arrayCount 3 the elements lie 32 bytes apart. For text elements this
    // distance is also the capacity of each one, zero byte included.
    if (d->arrayCount <= 0 || d->size <= 0) return 0;
    return static_cast<size_t>(d->size / d->arrayCount);
}

// Zeroing gives 0 for numbers, an empty text, and a null pointer for the pointer kinds. The whole
// `size` is cleared, so an array row must state the bytes of all its elements there.
void ClearField(void* record, const JsonDesc* d) {
    if (d->size > 0) memset(At(record, d->offset), 0, static_cast<size_t>(d->size));
}

// Reads a pointed-to record; answers 0 or the inner code, `allocFail` when out of memory.
int ReadPointedRecord(const JsonDesc* sub, cJSON* item, void** slot, int allocFail) {
    // The allocation size comes from the first row of the inner table, so that row must carry
    // structSize. A missing table or size answers with the same code as a failed allocation.
    if (!sub || sub->structSize <= 0) return allocFail;
    // Zeroed memory, so that members the inner table does not mention start out as 0.
    void* block = calloc(1, static_cast<size_t>(sub->structSize));
    if (!block) return allocFail;
    int ret = Json2Obj(sub, item, block);
    if (ret != 0) {
        free(block);
        return ret;
    }
    // The slot is written only after the inner record was read completely; on failure it keeps its
    // former value. The block comes from calloc and then belongs to the record.
    memcpy(slot, &block, sizeof block);
    return 0;
}

void StoreTextPtr(unsigned char* dst, const cJSON* item) {
    // A copy is needed because the text belongs to the cJSON tree, which JsonFile2Obj deletes on
    // return. An item without text stores a null pointer. The copy is released with free.
    char* copy = item->valuestring ? strdup(item->valuestring) : nullptr;
    memcpy(dst, &copy, sizeof copy);
}

int ReadArray(const JsonDesc* d, cJSON* array, void* record) {
    // CheckJsonType also lets a non-empty JSON object through as an array; its members are then
    // taken in order and their names ignored.
    int n = cJSON_GetArraySize(array);
    // Too few elements fail a required array, while an optional one is cleared first: with
    // arrayCount 4 and two elements in the file, the last two stay 0. Surplus elements in the file
    // are ignored.
    if (n < d->arrayCount) {
        if (!d->optional) return -6;
        ClearField(record, d);
    }
    size_t stride = Stride(d);
    int i = 0;
    // Walk the children in order; the same elements that cJSON_GetArrayItem(i) gives.
    for (cJSON* el = array->child; el && i < n && i < d->arrayCount; el = el->next, ++i) {
        // Elements skip CheckJsonType, so a string inside a number array is not refused but reads
        // as 0, the number cJSON leaves in a string item.
        size_t idx = static_cast<size_t>(i);
        switch (d->arrayType) {
            case JT_UINT8: case JT_UINT16: case JT_UINT32: case JT_INT8:
            case JT_INT16: case JT_INT32: case JT_FLOAT: case JT_DOUBLE:
                StoreNumber(At(record, d->offset + idx * NumericWidth(d->arrayType)), d->arrayType, el);
                break;
            case JT_STRING:
                StoreText(At(record, d->offset + idx * stride), static_cast<int>(stride), el);
                break;
            case JT_OBJECT:
                if (!d->subDesc) return -11;
                // Inline records are placed by the inner table's structSize, not by size /
                // arrayCount. An inner failure is reported as -12, whatever its own code was.
                if (Json2Obj(d->subDesc, el, At(record, d->offset + idx * static_cast<size_t>(d->subDesc->structSize))) != 0)
                    return -12;
                break;
            case JT_STRING_PTR:
                StoreTextPtr(At(record, d->offset + idx * stride), el);
                break;
            case JT_OBJECT_PTR: {
                // Here the element is just a pointer, so the row's own distance applies. Unlike
                // for inline records, the inner code is passed on unchanged.
                void** slot = reinterpret_cast<void**>(At(record, d->offset + idx * stride));
                int ret = ReadPointedRecord(d->subDesc, el, slot, -13);
                if (ret != 0) return ret;
                break;
            }
            default:
                return -14;
        }
    }
    return 0;
}

// One of cJSON's ready-made number arrays over `count` values of type T at `base` (copied
// first: a field inside a record need not be aligned for T).
template <typename T>
cJSON* NumberArray(const unsigned char* base, size_t count, cJSON* (*make)(const T*, int)) {
    // cJSON copies the numbers into its own items, so this temporary array may go away on return.
    std::vector<T> values(count);
    if (count) memcpy(values.data(), base, count * sizeof(T));
    return make(values.data(), static_cast<int>(count));
}

// The array is attached to `object` only once it is complete. Until then it belongs to this
// function, which is why the failure branches inside the loops delete it.
int WriteArray(const JsonDesc* d, cJSON* object, const void* record) {
    size_t count = d->arrayCount > 0 ? static_cast<size_t>(d->arrayCount) : 0;
    size_t stride = Stride(d);
    const unsigned char* base = At(record, d->offset);
    cJSON* array = nullptr;
    // cJSON's ready-made array builders refuse an empty table: an empty array instead.
    bool builder = d->arrayType == JT_UINT32 || d->arrayType == JT_INT32 || d->arrayType == JT_FLOAT ||
                   d->arrayType == JT_DOUBLE || d->arrayType == JT_STRING;
    if (builder && count == 0) {
        array = cJSON_CreateArray();
        if (!array) return -4;
        cJSON_AddItemToObject(object, d->key, array);
        return 0;
    }
    switch (d->arrayType) {
        case JT_UINT8: case JT_UINT16: case JT_INT8: case JT_INT16: {
            array = cJSON_CreateArray();
            if (!array) return -4;
            // cJSON has no ready-made builder for the 8 and 16 bit kinds, so their items are
            // created one by one.
            size_t w = NumericWidth(d->arrayType);
            for (size_t i = 0; i < count; ++i) {
                cJSON* num = cJSON_CreateNumber(LoadNumber(base + i * w, d->arrayType));
                if (!num) {
                    cJSON_Delete(array);
                    return -5;
                }
                cJSON_AddItemToArray(array, num);
            }
            break;
        }
        case JT_UINT32: case JT_INT32:  // unsigned values go in as signed
            // The round trip still holds: 4294967295 is written as -1, and StoreNumber cuts -1
            // back to 4294967295 for a JT_UINT32 element. A single JT_UINT32 field goes through
            // LoadNumber instead and is written as 4294967295.
            array = NumberArray<int>(base, count, cJSON_CreateIntArray);
            if (!array) return -4;
            break;
        case JT_FLOAT:
            array = NumberArray<float>(base, count, cJSON_CreateFloatArray);
            if (!array) return -4;
            break;
        case JT_DOUBLE:
            array = NumberArray<double>(base, count, cJSON_CreateDoubleArray);
            if (!array) return -4;
            break;
        case JT_STRING: {
            std::vector<std::string> texts;
            std::vector<const char*> list;
            try {
                // The reservation is needed for correctness: `list` keeps pointers into the
                // strings of `texts`, and short strings may hold their characters inside the
                // object itself. If the vector grew and moved them, the earlier pointers would
                // dangle.
                texts.reserve(count);
                list.reserve(count);
                for (size_t i = 0; i < count; ++i) {
                    texts.push_back(BoundedText(base + i * stride, static_cast<int>(stride)));
                    list.push_back(texts.back().c_str());
                }
            } catch (...) {
                return -4;
            }
            array = cJSON_CreateStringArray(list.data(), static_cast<int>(count));
            if (!array) return -4;
            break;
        }
        case JT_OBJECT: {
            if (!d->subDesc) return -4;
            array = cJSON_CreateArray();
            if (!array) return -5;
            for (size_t i = 0; i < count; ++i) {
                cJSON* el = cJSON_CreateObject();
                if (!el) {
                    cJSON_Delete(array);
                    return -6;
                }
                // Attached before it is filled, so that deleting the array on failure frees this
                // element as well.
                cJSON_AddItemToArray(array, el);
                int ret = Obj2Json(d->subDesc, el, base + i * static_cast<size_t>(d->subDesc->structSize));
                if (ret != 0) {
                    cJSON_Delete(array);
                    return ret;
                }
            }
            break;
        }
        case JT_STRING_PTR: {
            array = cJSON_CreateArray();
            if (!array) return -5;
            for (size_t i = 0; i < count; ++i) {
                const char* text;
                memcpy(&text, base + i * stride, sizeof text);
                // A null pointer is written as JSON null, which StoreTextPtr reads back as a null
                // pointer.
                cJSON* el = text ? cJSON_CreateString(text) : cJSON_CreateNull();
                if (!el) {
                    cJSON_Delete(array);
                    return -6;
                }
                cJSON_AddItemToArray(array, el);
            }
            break;
        }
        case JT_OBJECT_PTR: {
            if (!d->subDesc) return -4;
            array = cJSON_CreateArray();
            if (!array) return -5;
            for (size_t i = 0; i < count; ++i) {
                const void* inner;
                memcpy(&inner, base + i * stride, sizeof inner);
                cJSON* el = cJSON_CreateObject();
                if (!el) {
                    cJSON_Delete(array);
                    return -6;
                }
                cJSON_AddItemToArray(array, el);
                int ret = inner ? Obj2Json(d->subDesc, el, inner) : -2;
                if (ret != 0) {
                    cJSON_Delete(array);
                    return ret;
                }
            }
            break;
        }
        default:
            return -4;
    }
    cJSON_AddItemToObject(object, d->key, array);
    return 0;
}

}  // namespace

int CheckJsonType(cJSON* item, const JsonDesc* desc) {
    if (!item || !desc) return -2;
    int t = desc->type;
    // The range tests rely on the order of the enum: the numeric kinds run from JT_UINT8 (1) to
    // JT_DOUBLE (8), with the integers first.
    if (cJSON_IsNumber(item) && t >= JT_UINT8 && t <= JT_DOUBLE) return 0;
    // The range ends at JT_INT32, so true and false fit integer fields but are refused for
    // JT_FLOAT and JT_DOUBLE.
    if (cJSON_IsBool(item) && t >= JT_UINT8 && t <= JT_INT32) return 0;
    if (cJSON_IsString(item) && (t == JT_STRING || t == JT_STRING_PTR)) return 0;
    if (cJSON_IsArray(item) && t == JT_ARRAY) return 0;
    if (cJSON_IsObject(item) &&
        (t == JT_OBJECT || t == JT_OBJECT_PTR || (t == JT_ARRAY && item->child)))
        return 0;
    // The item is changed in place, so the caller's tree is different afterwards. The result
    // carries no text and no children: a required array with arrayCount above 0 then still fails
    // in ReadArray, as does an inner record with required members.
    if (cJSON_IsNull(item)) {
        // A null reads as the empty value of the expected kind.
        if (t >= JT_UINT8 && t <= JT_DOUBLE) {
            item->type = cJSON_Number;
            item->valueint = 0;
            item->valuedouble = 0;
        } else if (t == JT_STRING || t == JT_STRING_PTR) {
            item->type = cJSON_String;
        } else if (t == JT_ARRAY) {
            item->type = cJSON_Array;
        } else if (t == JT_OBJECT || t == JT_OBJECT_PTR) {
            item->type = cJSON_Object;
        } else {
            return -1;
        }
        return 0;
    }
    return -2;
}

int Json2Obj(const JsonDesc* table, cJSON* object, void* record) {
    if (!table || !object || !record) return -1;
    for (const JsonDesc* d = table; d->key; ++d) {
        // cJSON compares names without regard to case here and gives the first match, so a
        // repeated key takes its first value. Members of the file that no row names are skipped.
        cJSON* item = cJSON_GetObjectItem(object, d->key);
        if (!item) {
            if (!d->optional) return -2;
            ClearField(record, d);
            continue;
        }
        int check = CheckJsonType(item, d);
        if (check < 0) {
            TracePlain("check cjson type for obj fail ret:%d \n", check);
            return -3;
        }
        unsigned char* field = At(record, d->offset);
        switch (d->type) {
            case JT_UINT8: case JT_UINT16: case JT_UINT32: case JT_INT8:
            case JT_INT16: case JT_INT32: case JT_FLOAT: case JT_DOUBLE:
                StoreNumber(field, d->type, item);
                break;
            case JT_STRING:
                StoreText(field, d->size, item);
                break;
            case JT_OBJECT:
                // A missing inner table and any failure inside it both end as -5; the inner code
                // is not kept.
                if (!d->subDesc || Json2Obj(d->subDesc, item, field) != 0) return -5;
                break;
            case JT_ARRAY: {
                int ret = ReadArray(d, item, record);
                if (ret != 0) return ret;
                break;
            }
            case JT_STRING_PTR:
                StoreTextPtr(field, item);
                break;
            case JT_OBJECT_PTR: {
                int ret = ReadPointedRecord(d->subDesc, item, reinterpret_cast<void**>(field), -15);
                if (ret != 0) return ret;
                break;
            }
            default:
                return -3;
        }
    }
    return 0;
}

int Obj2Json(const JsonDesc* table, cJSON* object, const void* record) {
    if (!table || !object || !record) return -1;
    for (const JsonDesc* d = table; d->key; ++d) {
        const unsigned char* field = At(record, d->offset);
        cJSON* item = nullptr;
        switch (d->type) {
            case JT_UINT8: case JT_UINT16: case JT_UINT32: case JT_INT8:
            case JT_INT16: case JT_INT32: case JT_FLOAT: case JT_DOUBLE:
                item = cJSON_CreateNumber(LoadNumber(field, d->type));
                break;
            case JT_STRING:
                // The temporary string lives until the end of this statement, which is enough
                // because cJSON_CreateString makes its own copy.
                item = cJSON_CreateString(BoundedText(field, d->size).c_str());
                break;
            case JT_OBJECT: {
                if (!d->subDesc) return -2;
                item = cJSON_CreateObject();
                if (!item) return -2;
                int ret = Obj2Json(d->subDesc, item, field);
                if (ret != 0) {
                    cJSON_Delete(item);
                    return ret;
                }
                break;
            }
            case JT_ARRAY: {
                int ret = WriteArray(d, object, record);
                if (ret != 0) return ret;
                // WriteArray has already added the array under its key, so the shared add below
                // the switch must be skipped.
                continue;
            }
            case JT_STRING_PTR: {
                const char* text;
                memcpy(&text, field, sizeof text);
                item = text ? cJSON_CreateString(text) : cJSON_CreateNull();
                break;
            }
            case JT_OBJECT_PTR: {
                const void* inner;
                memcpy(&inner, field, sizeof inner);
                // An embedded pointer must be set when writing: null stops the whole write,
                // whereas a null text pointer becomes JSON null.
                if (!inner || !d->subDesc) return -2;
                item = cJSON_CreateObject();
                if (!item) return -3;
                int ret = Obj2Json(d->subDesc, item, inner);
                if (ret != 0) {
                    cJSON_Delete(item);
                    return ret;
                }
                break;
            }
            default:
                return -3;
        }
        // Catches a failed creation of the number and text items, which the cases above do not
        // test themselves.
        if (!item) return -2;
        cJSON_AddItemToObject(object, d->key, item);
    }
    return 0;
}

cJSON* LoadJsonFile(const char* path) {
    if (!path) return nullptr;
    // Never follow a link, never block on a fifo, never read more than the cap.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    // The checks use the open descriptor, so they hold for the very file that is read, even if the
    // path is replaced meanwhile. A file of exactly 65536 bytes is still accepted.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > JSON_FILE_MAX_BYTES) {
        close(fd);
        return nullptr;
    }
    size_t want = static_cast<size_t>(st.st_size);
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(malloc(want + 1)));
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t r = read(fd, buf.get() + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file before `want` bytes means the file shrank; the length test below then
        // rejects it rather than parse a part.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != want) return nullptr;
    buf.get()[want] = 0;
    return cJSON_Parse(buf.get());
}

int SaveJsonFile(const char* path, cJSON* root) {
    if (!path || !root) return -1;
    // cJSON_Print returns a malloc'ed text, which the owner frees on each return path. The tree
    // stays with the caller.
    std::unique_ptr<char, FreeDeleter> text(cJSON_Print(root));
    if (!text) return -2;
    switch (AtomicFileWrite(path, text.get(), strlen(text.get()))) {
        case 0: return 0;
        // -3 means no temporary file could be set up, -4 that the target was refused or that
        // writing or renaming failed.
        case -1: return -3;
        default: return -4;
    }
}

int JsonFile2Obj(const char* path, const JsonDesc* table, void* record) {
    if (!table || !record) return -1;
    // When loading fails the record has not been touched; a failure in Json2Obj can leave it
    // partly filled.
    CjsonPtr root(LoadJsonFile(path));
    if (!root) return -1;
    return Json2Obj(table, root.get(), record);
}

int Obj2JsonFile(const char* path, const JsonDesc* table, const void* record) {
    if (!table || !record) return -1;
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    // The tree is finished before the file is touched, so a record that cannot be mapped leaves
    // the old file as it was.
    int ret = Obj2Json(table, root.get(), record);
    if (ret != 0) return ret;
    return SaveJsonFile(path, root.get());
}
