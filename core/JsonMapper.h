// Table-driven mapper between plain records in memory and JSON files (over cJSON). A table of
// field descriptors says, per member, its key, kind, place and size; the mapper itself knows
// nothing of any particular file. Messages go to the trace without the tag.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include <cJSON.h>

// Owners of what cJSON hands out: a tree, and texts or buffers from malloc.
struct CjsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

typedef enum JsonFieldType {
    JT_UINT8 = 1,
    JT_UINT16 = 2,
    JT_UINT32 = 3,
    JT_INT8 = 4,
    JT_INT16 = 5,
    JT_INT32 = 6,
    JT_FLOAT = 7,
    JT_DOUBLE = 8,
    JT_STRING = 9,       // text inside the record: `size` bytes ending with a zero byte
    JT_OBJECT = 10,      // record inside the record, described by `subDesc`
    JT_ARRAY = 11,       // `arrayCount` elements of `arrayType` inside the record
    JT_STRING_PTR = 12,  // pointer to a zero-terminated text, or null
    JT_OBJECT_PTR = 13,  // pointer to a record described by `subDesc`
} JsonFieldType;

// One field descriptor; a table ends with a descriptor whose key is null.
typedef struct JsonDesc {
    int32_t structSize;             // size of the described record (stride / allocation when nested)
    int32_t type;                   // JsonFieldType
    const char* key;                // JSON member name; null ends the table
    int32_t optional;               // non-zero: the member may be missing (the field is then cleared)
    size_t offset;                  // byte offset of the field in the record
    int32_t size;                   // bytes of the field (text capacity incl. the zero byte)
    const struct JsonDesc* subDesc; // table of the inner record (10, 13 and arrays of them)
    int32_t arrayCount;             // JT_ARRAY: elements in the record
    int32_t arrayType;              // JT_ARRAY: JsonFieldType of the elements
} JsonDesc;

// Reads the JSON file at `path` into `record`. 0 on success, negative code on failure.
int JsonFile2Obj(const char* path, const JsonDesc* table, void* record);

// Writes `record` as a JSON object into the file at `path`, replacing it. 0 or negative code.
int Obj2JsonFile(const char* path, const JsonDesc* table, const void* record);

// Reads one JSON object into one record (recursive). 0 or negative code.
int Json2Obj(const JsonDesc* table, cJSON* object, void* record);

// Adds the members of one record to `object` (recursive). 0 or negative code.
int Obj2Json(const JsonDesc* table, cJSON* object, const void* record);

// 0 when the item's JSON kind fits `desc->type` (a JSON null is turned into the expected
// kind); -1 for a null with an invalid type; -2 for any other kind that does not fit.
int CheckJsonType(cJSON* item, const JsonDesc* desc);

// The file halves: the parsed tree of a file (null when it cannot be read or parsed), and
// the formatted tree written to a file (0, or -1 .. -4).
cJSON* LoadJsonFile(const char* path);
int SaveJsonFile(const char* path, cJSON* root);

// Largest file that LoadJsonFile reads.
#define JSON_FILE_MAX_BYTES (64 * 1024)
