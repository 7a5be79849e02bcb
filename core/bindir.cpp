#include "bindir.h"

#include <cstdlib>

std::string PlorimaxBinDir() {
    const char* dir = getenv("PLORIMAX_BIN_DIR");
    std::string base = (dir && *dir) ? dir : "/opt/plorimax/bin";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string PlorimaxBinPath(const char* fileName) {
    return PlorimaxBinDir() + "/" + fileName;
}
