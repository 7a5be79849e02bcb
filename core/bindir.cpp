#include "bindir.h"

#include <cstdlib>

#include "atomicfile.h"

std::string PlorimaxBinDir() {
    const char* dir = getenv("PLORIMAX_BIN_DIR");
    std::string base = (dir && *dir) ? dir : "/opt/plorimax/bin";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string PlorimaxBinPath(const char* fileName) {
    return PlorimaxBinDir() + "/" + fileName;
}

bool ReadInstalledFile(const char* fileName, std::string* bytes) {
    // far above the icon and either catalogue; anything larger is not taken for one
    const size_t kMaxBytes = 1024 * 1024;
    if (ReadOwnFile(PlorimaxBinPath(fileName).c_str(), kMaxBytes, bytes,
                    FileOwners::UserOrRoot) == OwnFile::Read)
        return true;
    bytes->clear();
    return false;
}
