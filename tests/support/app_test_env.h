// Helpers for the window program's QtTest binaries: a main that first moves the process into
// a network namespace of its own (casts use fixed ports, searches send mDNS), a temporary base
// folder with the compiled language catalogues, the Xvfb + PulseAudio pair a cast needs, and
// the receiver list as the core reads it back.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QtTest/QtTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "DeviceList.h"
#include "netns.h"
#include "pulse_fixture.h"
#include "xvfb_fixture.h"

// Compiled catalogues (set by the test's build rule).
#ifndef PLX_QM_DIR
#define PLX_QM_DIR ""
#endif

// A fresh base folder (PLORIMAX_BIN_DIR) holding en_US.qm and zh_CN.qm; removed at exit.
class TempBinDir {
public:
    TempBinDir() {
        char tmpl[] = "/tmp/plx-app-XXXXXX";
        path_ = QString::fromLocal8Bit(mkdtemp(tmpl));
        for (const char* qm : {"en_US.qm", "zh_CN.qm"})
            QFile::copy(QString(PLX_QM_DIR) + "/" + qm, path_ + "/" + qm);
        setenv("PLORIMAX_BIN_DIR", path_.toLocal8Bit().constData(), 1);
    }
    ~TempBinDir() { QDir(path_).removeRecursively(); }
    const QString& path() const { return path_; }
    QString file(const char* name) const { return path_ + "/" + name; }

private:
    QString path_;
};

// One Xvfb (DISPLAY set) and one PulseAudio server with a default null sink for a whole
// binary, started before the core is.
class CastScreenAndSound {
public:
    bool Start(std::string* why) {
        XvfbOptions opt;
        opt.width = 640;
        opt.height = 480;
        x_.reset(new XvfbServer(opt));  // it retries a display number taken meanwhile itself
        if (!x_->ok()) {
            *why = "Xvfb: " + x_->error();
            return false;
        }
        x_->SetDisplayEnv();
        if (!pulse_.Start(why)) return false;
        if (pulse_.LoadNullSink("cast_sink") < 0 || !pulse_.SetDefaultSink("cast_sink")) {
            *why = "no null sink";
            return false;
        }
        pulse_.StartSilenceFeeder("cast_sink");
        return true;
    }

private:
    std::unique_ptr<XvfbServer> x_;
    PulseFixture pulse_;
};

// The receiver-list file as the core reads it now, "name@address" per receiver.
inline QStringList SavedReceivers() {
    CastDevice* list = nullptr;
    int n = CorvelinGetIPCastList(&list);
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QString::fromUtf8(list[i].name) + "@" + QString::fromUtf8(list[i].ipaddress);
    free(list);
    return out;
}

// The start of every Qt test process, before Qt, the core or any thread exists: with inNetns
// a private network namespace, then the headless platform unless one is chosen. False (with
// the reason printed) when the namespace cannot be entered.
inline bool PrepareQtTestProcess(bool inNetns) {
    if (inNetns && !EnterPrivateNetns()) {
        fprintf(stderr, "cannot enter a private network namespace: %s (run as root)\n",
                strerror(errno));
        return false;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    return true;
}

// main() of a QtTest binary; with inNetns the process first enters a private namespace.
template <typename TestClass>
int PlxQtTestMain(int argc, char** argv, bool inNetns) {
    if (!PrepareQtTestProcess(inNetns)) return 1;
    QGuiApplication app(argc, argv);
    TestClass test;
    return QTest::qExec(&test, argc, argv);
}
