// The FEC library's one log sink. Messages go out with level 3 and their kind ("INF:", "WAR:",
// "ERR:") at the start of the text; with no sink installed they are dropped unformatted.
#pragma once

#include "FecStream.h"

// The installed sink, or null.
FecLogCallback FecLogSink();
// Installs cb when no sink is installed yet (a null cb installs nothing).
void FecLogInstall(FecLogCallback cb);

// Never called: lets the compiler check each message's format against its arguments.
inline void FecLogFormatCheck(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void FecLogFormatCheck(const char*, ...) {}

#define FEC_LOG(...)                                        \
    do {                                                    \
        if (false) FecLogFormatCheck(__VA_ARGS__);          \
        if (FecLogCallback fecLogSink_ = FecLogSink())      \
            fecLogSink_(3, __VA_ARGS__);                    \
    } while (0)
