// Runs on the GUI thread only (the model's load and its save at exit); the one field that
// outlives a call, g_listFileUnread, is atomic. The descriptor tables are constant: each call
// works on its own copy of the list table with the receiver count it needs.
#include "DeviceList.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "JsonMapper.h"
#include "atomicfile.h"
#include "bindir.h"
#include "trace.h"

namespace {

constexpr size_t kListHeader = sizeof(int32_t);  // the count before the records
constexpr int32_t kListOneSize = static_cast<int32_t>(kListHeader + sizeof(CastDevice));

const JsonDesc kDeviceDesc[] = {
    {static_cast<int32_t>(sizeof(CastDevice)), JT_STRING, "name", 1, offsetof(CastDevice, name),
     static_cast<int32_t>(sizeof(((CastDevice*)nullptr)->name)), nullptr, 0, 0},
    {static_cast<int32_t>(sizeof(CastDevice)), JT_STRING, "ipaddress", 1, offsetof(CastDevice, ipaddress),
     static_cast<int32_t>(sizeof(((CastDevice*)nullptr)->ipaddress)), nullptr, 0, 0},
    {0, 0, nullptr, 0, 0, 0, nullptr, 0, 0},
};

const JsonDesc kCountEntry = {kListOneSize, JT_INT32, "Dev_Num", 1, 0, 4, nullptr, 0, 0};

struct ListTable {
    JsonDesc desc[3];
};

// The list table with the "Devices" count set for this call.
ListTable MakeListTable(int count) {
    ListTable t = {{
        kCountEntry,
        {kListOneSize, JT_ARRAY, "Devices", 1, kListHeader, static_cast<int32_t>(sizeof(CastDevice)),
         kDeviceDesc, count, JT_OBJECT},
        {0, 0, nullptr, 0, 0, 0, nullptr, 0, 0},
    }};
    return t;
}

// The longest text the writer makes: every byte of a name and an address escaped as \u00XX
// (six bytes), 41 bytes of keys and layout per receiver, and the count and brackets around.
constexpr size_t kEntryTextMax = 41 + 6 * (sizeof(((CastDevice*)nullptr)->name) - 1) +
                                 6 * (sizeof(((CastDevice*)nullptr)->ipaddress) - 1);
constexpr size_t kListTextMax = DEVICE_LIST_MAX * kEntryTextMax + 64;
// The reader takes any list the writer can write, and no planted file can make it take more.
constexpr size_t kListFileMaxBytes = 2 * 1024 * 1024;
static_assert(kListTextMax <= kListFileMaxBytes, "the reader must take the longest list written");

struct CountRecord {
    int32_t count;
};

// Set when the file was there but could not be taken in, so that a save of an unchanged
// (empty) list does not wipe receivers that were never shown.
std::atomic<bool> g_listFileUnread{false};

std::string ListPath() { return PlorimaxBinPath("hostname.info"); }

// Bytes of a list record for n receivers; false when that does not fit.
bool ListRecordSize(int n, size_t* bytes) {
    size_t body;
    if (n < 0 || __builtin_mul_overflow(static_cast<size_t>(n), sizeof(CastDevice), &body)) return false;
    return !__builtin_add_overflow(body, kListHeader, bytes);
}

enum class FileState { Existed, Created, Failed };

// Something is at the path afterwards (an empty file is created when nothing was there); a
// link is never followed.
FileState EnsureListFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return FileState::Existed;
    if (CreateOwnFile(path.c_str()) == 0) return FileState::Created;
    return errno == EEXIST ? FileState::Existed : FileState::Failed;
}

// EnsureListFile with the traces of the operation `func`; false when there is no file.
bool ListFileReady(const std::string& path, const char* func) {
    FileState state = EnsureListFile(path);
    if (state == FileState::Failed) {
        TRACE_IN(func, "create file failed");
        return false;
    }
    if (state == FileState::Existed) TRACE_IN(func, "file existed!");
    return true;
}

// Keeps a file that could not be read beside it as "<path>.bad" before it is replaced.
// Nothing to keep (answers 0) when there is no file or it is empty. Only the user's own
// regular file is ever put aside.
int KeepUnreadFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        TRACE("device list file is not the user's own, it is kept unchanged\n");
        return -1;
    }
    if (st.st_size == 0) return 0;
    std::string bad = path + ".bad";
    if (rename(path.c_str(), bad.c_str()) != 0) {
        TRACE("failed to keep unreadable device list file as %s: %s\n", bad.c_str(), strerror(errno));
        return -1;
    }
    TRACE("unreadable device list file kept as %s\n", bad.c_str());
    return 0;
}

}  // namespace

int WriteDevsToFile(const char* path, const CastDevice* devices, int n) {
    if (n <= 0) {
        CountRecord rec = {0};
        JsonDesc countTable[2] = {kCountEntry, {0, 0, nullptr, 0, 0, 0, nullptr, 0, 0}};
        if (Obj2JsonFile(path, countTable, &rec) != 0) {
            TRACE(" save device infomation to file failed.");
            return -1;
        }
        return 0;
    }
    size_t bytes;
    if (!devices || n > DEVICE_LIST_MAX || !ListRecordSize(n, &bytes)) {
        TRACE(" save device infomation to file failed.");
        return -1;
    }
    std::unique_ptr<unsigned char, FreeDeleter> record(static_cast<unsigned char*>(calloc(1, bytes)));
    if (!record) {
        TRACE(" malloc failed.");
        return -1;
    }
    int32_t count = n;
    memcpy(record.get(), &count, sizeof count);
    memcpy(record.get() + kListHeader, devices, bytes - kListHeader);
    ListTable table = MakeListTable(n);
    if (Obj2JsonFile(path, table.desc, record.get()) != 0) {
        TRACE(" save device infomation to file failed.");
        return -1;
    }
    TRACE(" write device infomation to file success.");
    return 0;
}

int ReadDevsFromFile(const char* path, CastDevice** out) {
    if (!path || !out) return -1;
    std::string text;
    switch (ReadOwnFile(path, kListFileMaxBytes, &text)) {
        case OwnFile::Read:
        case OwnFile::Missing:  // as an empty file: the empty list is written
            break;
        // as good as missing, and never put aside or replaced here
        case OwnFile::Foreign:
            TRACE("device list file belongs to another user, not read\n");
            return 0;
        case OwnFile::NotRegular:
            TRACE("device list file is not a regular file, not read\n");
            return 0;
        // not a damaged list: kept as it is, and the save at exit leaves it alone
        case OwnFile::TooLarge:
            TRACE("device list file too large, kept unchanged\n");
            return -1;
        case OwnFile::Error:
            TRACE("failed to read device list file: %s\n", strerror(errno));
            return -1;
    }
    // One parse serves both passes, so the count and the receivers come from the same text.
    CjsonPtr root(text.empty() ? nullptr : cJSON_Parse(text.c_str()));
    CountRecord head = {0};
    JsonDesc countTable[2] = {kCountEntry, {0, 0, nullptr, 0, 0, 0, nullptr, 0, 0}};
    if (!root || Json2Obj(countTable, root.get(), &head) != 0) {
        TRACE(" JsonFile2Obj failed, file not exist or file content not json.");
        if (KeepUnreadFile(path) != 0) return -1;
        WriteDevsToFile(path, nullptr, 0);
        return 0;
    }
    int n = head.count;
    if (n <= 0) return 0;

    // "Dev_Num" decides the count and receivers missing at the end come back empty, but the
    // count alone must not size the memory: a count above DEVICE_LIST_MAX (far more than
    // anyone types in by hand) is capped by what "Devices" holds. Never more is read than is there.
    const cJSON* devs = cJSON_GetObjectItem(root.get(), "Devices");
    int present = (cJSON_IsArray(devs) || cJSON_IsObject(devs)) ? cJSON_GetArraySize(devs) : 0;
    if (n > DEVICE_LIST_MAX && n > present) n = present;
    int read = n < present ? n : present;

    size_t bytes;
    if (!ListRecordSize(read > 0 ? read : 1, &bytes)) return -1;
    std::unique_ptr<unsigned char, FreeDeleter> record(static_cast<unsigned char*>(calloc(1, bytes)));
    if (!record) return -1;
    ListTable table = MakeListTable(read);
    if (Json2Obj(table.desc, root.get(), record.get()) != 0) {
        TRACE(" JsonFile2Obj failed, file not exist or file content not json.");
        return -1;
    }
    if (n == 0) return 0;
    CastDevice* list = static_cast<CastDevice*>(calloc(static_cast<size_t>(n), sizeof(CastDevice)));
    if (!list) return -1;
    memcpy(list, record.get() + kListHeader, static_cast<size_t>(read) * sizeof(CastDevice));
    *out = list;
    return n;
}

int saveDeviceList(const CastDevice* devices, int n) {
    std::string path = ListPath();
    if (!ListFileReady(path, __func__)) return -1;
    return WriteDevsToFile(path.c_str(), devices, n);
}

int CorvelinSaveIPCastList(const CastDevice* devices, int n, int replaceUnread) {
    if (g_listFileUnread.load()) {
        if (!replaceUnread) {
            TRACE("device list file was not read, it is kept unchanged\n");
            TRACE("save device list failed");
            return -1;
        }
        if (KeepUnreadFile(ListPath()) != 0) {
            TRACE("save device list failed");
            return -1;
        }
    }
    if (saveDeviceList(devices, n) < 0) {
        TRACE("save device list failed");
        return -1;
    }
    g_listFileUnread.store(false);
    return 0;
}

int getDeviceList(CastDevice** out) {
    if (!out) return -1;
    std::string path = ListPath();
    TRACE("device list file path:%s\n", path.c_str());
    if (!ListFileReady(path, __func__)) return -1;
    CastDevice* list = nullptr;
    int n = ReadDevsFromFile(path.c_str(), &list);
    if (n < 0) {
        g_listFileUnread.store(true);
        TRACE("read devices from file failed!");
        return -1;
    }
    g_listFileUnread.store(false);
    if (n > 0) *out = list;
    return n;
}

int CorvelinGetIPCastList(CastDevice** out) {
    int n = getDeviceList(out);
    if (n < 0) TRACE("get device list failed");
    return n;
}
