// The receiver list model against the real core: the receiver-list file, casts to the stand-in
// receiver for typed addresses, and mDNS searches answered by announcers inside the test's own
// network namespace. Every model is watched by QAbstractItemModelTester.
#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest/QtTest>

#include <memory>
#include <string>

#include "Corvelin.h"
#include "DeviceCtl.h"
#include "DeviceListModel.h"
#include "app_test_env.h"
#include "mdns_announcer.h"
#include "receiver.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace {

// "name@address" per shown row.
QStringList Rows(const DeviceListModel& m) {
    QStringList rows;
    for (int r = 0; r < m.rowCount(); ++r) {
        QModelIndex i = m.index(r);
        rows << m.data(i, DeviceListModel::NameRole).toString() + "@" +
                    m.data(i, DeviceListModel::IpAddressRole).toString();
    }
    return rows;
}

QString StateImg(const DeviceListModel& m, int row) {
    return m.data(m.index(row), DeviceListModel::StateImgRole).toString();
}

// Row-change announcements of one model, as "+first-last" and "-first-last".
struct RowLog {
    QObject context;
    QStringList events;
    explicit RowLog(DeviceListModel* m) {
        QObject::connect(m, &QAbstractItemModel::rowsInserted, &context,
                         [this](const QModelIndex&, int f, int l) {
                             events << QString("+%1-%2").arg(f).arg(l);
                         });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, &context,
                         [this](const QModelIndex&, int f, int l) {
                             events << QString("-%1-%2").arg(f).arg(l);
                         });
        QObject::connect(m, &QAbstractItemModel::modelReset, &context,
                         [this] { events << "reset"; });
        QObject::connect(m, &QAbstractItemModel::dataChanged, &context,
                         [this] { events << "changed"; });
    }
};

QByteArray ListJson(const QList<QPair<QString, QString>>& receivers) {
    QByteArray json = "{\"Dev_Num\":" + QByteArray::number(receivers.size()) + ",\"Devices\":[";
    for (int i = 0; i < receivers.size(); ++i) {
        if (i) json += ",";
        json += "{\"name\":\"" + receivers[i].first.toUtf8() + "\",\"ipaddress\":\"" +
                receivers[i].second.toUtf8() + "\"}";
    }
    return json + "]}";
}

const QStringList kFound = {"attic@10.99.0.2", "bedroom@10.99.0.1", "kitchen@10.99.0.3"};

}  // namespace

class TestDeviceListModel : public QObject {
    Q_OBJECT

private:
    TempBinDir bin_;
    CastScreenAndSound env_;
    std::unique_ptr<DeviceCtl> ctl_;  // the core, as the window starts it
    std::unique_ptr<StandInReceiver> rx_;
    std::unique_ptr<MdnsAnnouncer> announcer_;
    DeviceListModel* model_ = nullptr;
    QAbstractItemModelTester* tester_ = nullptr;

    void WriteListFile(const QByteArray& content) {
        QFile f(bin_.file("hostname.info"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QByteArray ReadListFile() {
        QFile f(bin_.file("hostname.info"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    void NewModel() {
        delete tester_;
        delete model_;
        model_ = new DeviceListModel();
        tester_ = new QAbstractItemModelTester(
            model_, QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    void DeleteModel() {
        delete tester_;
        tester_ = nullptr;
        delete model_;
        model_ = nullptr;
    }
    // Hand-entered receivers from the file, shown as the manual list.
    void LoadManual(const QList<QPair<QString, QString>>& receivers) {
        WriteListFile(ListJson(receivers));
        model_->getManualDevices();
        model_->switchDeviceList(false);
    }
    bool SearchesDone(double seconds = TimeBound(20.0)) {
        QElapsedTimer t;
        t.start();
        while (!model_->findChildren<QThread*>().isEmpty()) {
            if (t.elapsed() > seconds * 1000) return false;
            QTest::qWait(20);
        }
        QCoreApplication::sendPostedEvents();
        return true;
    }
    // A search that found the announced receivers (a search started right after an
    // announcement can miss them: a few tries).
    bool SearchUntilFound() {
        for (int attempt = 0; attempt < 4; ++attempt) {
            model_->searchDevices();
            if (!SearchesDone()) return false;
            if (Rows(*model_) == kFound) return true;
        }
        return false;
    }

private slots:
    void initTestCase() {
        std::string why;
        QVERIFY2(env_.Start(&why), why.c_str());
        ctl_.reset(new DeviceCtl());
        ReceiverOptions opt;
        opt.videoPort = 40000;
        rx_.reset(new StandInReceiver(opt));  // on 127.0.0.1 only: 127.0.0.2 is refused
        QVERIFY(rx_->Start());
        announcer_.reset(new MdnsAnnouncer(
            {{"bedroom", "10.99.0.1"}, {"attic", "10.99.0.2"}, {"kitchen", "10.99.0.3"}}));
        QVERIFY(announcer_->Start());
    }
    void cleanupTestCase() {
        DeleteModel();
        announcer_.reset();
        ctl_.reset();
        rx_.reset();
    }
    void init() {
        // no list file and none pending as unread: as on a first start
        QFile::remove(bin_.file("hostname.info"));
        QFile::remove(bin_.file("hostname.info.bad"));
        SavedReceivers();
        NewModel();
    }
    void cleanup() {
        DeleteModel();
        CorvelinStopCast();
    }

    void deviceStateTable_data() {
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("image");
        QTest::newRow("new") << QList<int>{} << 0 << "play_disable.png";
        QTest::newRow("selected") << QList<int>{1} << 1 << "play.png";
        QTest::newRow("cast") << QList<int>{2} << 2 << "stop.png";
        QTest::newRow("back") << QList<int>{2, 0} << 0 << "play_disable.png";
        QTest::newRow("3 keeps the image") << QList<int>{1, 3} << 3 << "play.png";
        QTest::newRow("-1 keeps the image") << QList<int>{2, -1} << -1 << "stop.png";
    }
    void deviceStateTable() {
        QFETCH(QList<int>, states);
        QFETCH(int, state);
        QFETCH(QString, image);
        Device d("n", "1.2.3.4");
        for (int s : states) d.setState(s);
        QCOMPARE(d.getState(), state);
        QCOMPARE(d.getStateImg(), image);
    }

    void dataAndRoles() {
        QHash<int, QByteArray> roles = model_->roleNames();
        QCOMPARE(roles.size(), 3);
        QCOMPARE(roles.value(256), QByteArray("name"));
        QCOMPARE(roles.value(257), QByteArray("ipAddress"));
        QCOMPARE(roles.value(258), QByteArray("stateImg"));
        LoadManual({{"a", "10.0.0.1"}});
        QCOMPARE(model_->data(model_->index(0), 258).toString(), QString("play_disable.png"));
        QVERIFY(!model_->data(model_->index(0), 259).isValid());
        QVERIFY(!model_->data(model_->index(0), Qt::DisplayRole).isValid());
        QVERIFY(!model_->data(model_->index(1), 256).isValid());
        QVERIFY(!model_->data(QModelIndex(), 256).isValid());
    }

    // What the file holds becomes the manual list: one item per address, sorted by name.
    void manualListFromTheFile_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("b a c sorted") << ListJson({{"b", "10.0.0.2"}, {"a", "10.0.0.1"}, {"c", "10.0.0.3"}})
                                      << QStringList{"a@10.0.0.1", "b@10.0.0.2", "c@10.0.0.3"};
        QTest::newRow("first of an address wins")
            << ListJson({{"y", "10.0.0.1"}, {"x", "10.0.0.2"}, {"a", "10.0.0.1"}})
            << QStringList{"x@10.0.0.2", "y@10.0.0.1"};
        QTest::newRow("zeros and spaces differ")
            << ListJson({{"a", "10.0.0.1"}, {"b", "10.0.0.01"}, {"c", "10.0.0.1 "}})
            << QStringList{"a@10.0.0.1", "b@10.0.0.01", "c@10.0.0.1 "};
        QTest::newRow("utf-8 names") << ListJson({{QString::fromUtf8("客厅"), "10.0.0.9"}})
                                     << QStringList{QString::fromUtf8("客厅@10.0.0.9")};
        QTest::newRow("empty list") << ListJson({}) << QStringList{};
        QTest::newRow("not a list") << QByteArray("{\"Dev_Num\":1,\"Devices\":\"oops\"}")
                                    << QStringList{};
    }
    void manualListFromTheFile() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, rows);
        WriteListFile(file);
        RowLog log(model_);
        TraceCapture trace;
        model_->getManualDevices();
        QCOMPARE(model_->rowCount(), 0);  // loading shows nothing
        QVERIFY(log.events.isEmpty());
        QVERIFY(trace.Has("get mannual devices num:"));
        model_->switchDeviceList(false);
        QCOMPARE(Rows(*model_), rows);
        QCOMPARE(log.events.size(), rows.size());  // one insertion per row
    }

    void loadingAgainReplacesTheList() {
        LoadManual({{"a", "10.0.0.1"}, {"b", "10.0.0.2"}});
        WriteListFile(ListJson({{"z", "10.0.0.9"}}));
        model_->getManualDevices();
        QCOMPARE(model_->rowCount(), 2);  // shown rows unchanged
        model_->switchDeviceList(true);
        model_->switchDeviceList(false);
        QCOMPARE(Rows(*model_), QStringList{"z@10.0.0.9"});
    }

    void modeSwitches() {
        WriteListFile(ListJson({{"b", "10.0.0.2"}, {"a", "10.0.0.1"}}));
        model_->getManualDevices();
        RowLog log(model_);
        model_->switchDeviceList(true);  // already automatic: nothing at all
        QVERIFY(log.events.isEmpty());
        model_->switchDeviceList(false);
        QCOMPARE(log.events, QStringList({"+0-0", "+1-1"}));
        model_->switchDeviceList(false);
        QCOMPARE(log.events.size(), 2);
        model_->switchDeviceList(true);  // no search yet: the rows go, none come
        QCOMPARE(log.events.last(), QString("-0-1"));
        QCOMPARE(model_->rowCount(), 0);
    }

    void addDevice() {
        LoadManual({{"b", "127.0.0.1"}, {"a", "10.0.0.1"}, {"c", "10.0.0.3"}});
        RowLog log(model_);
        // an address already listed: cast, nothing added, its index, its name kept
        QCOMPARE(model_->addDevice("TALVO", "127.0.0.1"), 1);
        QVERIFY(log.events.isEmpty());
        QCOMPARE(CorvelinGetVideoCastState(), 1);
        // a new one (another text for the same receiver): last, unsorted
        QCOMPARE(model_->addDevice("TALVO", "127.0.0.01"), 3);
        QCOMPARE(log.events, QStringList{"+3-3"});
        QCOMPARE(Rows(*model_), QStringList({"a@10.0.0.1", "b@127.0.0.1", "c@10.0.0.3",
                                             "TALVO@127.0.0.01"}));
        // a failed cast lists nothing
        QCOMPARE(model_->addDevice("TALVO", "127.0.0.2"), ERR_CONNECT_FAILED);
        QCOMPARE(model_->rowCount(), 4);
        // in the automatic mode the new receiver joins the shown rows all the same
        model_->switchDeviceList(true);
        QCOMPARE(model_->addDevice("TALVO", "127.000.0.1"), 4);
        QCOMPARE(Rows(*model_), QStringList{"TALVO@127.000.0.1"});
        DeleteModel();
        QCOMPARE(SavedReceivers(), QStringList({"a@10.0.0.1", "b@127.0.0.1", "c@10.0.0.3",
                                                "TALVO@127.0.0.01", "TALVO@127.000.0.1"}));
    }

    void deleteManualDevice() {
        LoadManual({{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"c", "10.0.0.3"}});
        RowLog log(model_);
        model_->deleteManualDevice("ignored", "10.0.0.2");
        QCOMPARE(log.events, QStringList{"-1-1"});
        QCOMPARE(Rows(*model_), QStringList({"a@10.0.0.1", "c@10.0.0.3"}));
        model_->deleteManualDevice("a", "10.0.0.99");  // no such receiver
        QCOMPARE(log.events.size(), 1);
        // listed by hand but not shown: removed without an announcement
        model_->switchDeviceList(true);
        log.events.clear();
        model_->deleteManualDevice("c", "10.0.0.3");
        QVERIFY(log.events.isEmpty());
        model_->switchDeviceList(false);
        QCOMPARE(Rows(*model_), QStringList{"a@10.0.0.1"});
    }

    void changeDeviceName() {
        LoadManual({{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"c", "10.0.0.3"}});
        RowLog log(model_);
        model_->changeDeviceName(3, "x");
        model_->changeDeviceName(-1, "x");
        QVERIFY(log.events.isEmpty());
        model_->changeDeviceName(2, "");  // the empty name is a name too
        QCOMPARE(Rows(*model_), QStringList({"@10.0.0.3", "a@10.0.0.1", "b@10.0.0.2"}));
        model_->changeDeviceName(1, "z");
        QCOMPARE(Rows(*model_), QStringList({"@10.0.0.3", "b@10.0.0.2", "z@10.0.0.1"}));
        DeleteModel();
        QCOMPARE(SavedReceivers(), QStringList({"@10.0.0.3", "b@10.0.0.2", "z@10.0.0.1"}));
    }

    void selectionBounds() {
        LoadManual({{"a", "1.0.0.1"}, {"b", "1.0.0.2"}, {"c", "1.0.0.3"}, {"d", "1.0.0.4"},
                    {"e", "1.0.0.5"}});
        RowLog log(model_);
        model_->selectedChange(2, 2);
        QCOMPARE(StateImg(*model_, 2), QString("play.png"));
        model_->selectedChange(2, 4);
        QCOMPARE(StateImg(*model_, 2), QString("play_disable.png"));
        QCOMPARE(StateImg(*model_, 4), QString("play.png"));
        for (auto bad : {qMakePair(0, 5), qMakePair(-1, 0), qMakePair(5, 0), qMakePair(0, -1)}) {
            model_->selectedChange(bad.first, bad.second);
            QCOMPARE(StateImg(*model_, 0), QString("play_disable.png"));
            QCOMPARE(StateImg(*model_, 4), QString("play.png"));
        }
        QVERIFY(log.events.isEmpty());  // a change of state is not announced
        // the hand-entered items themselves keep state 0
        model_->switchDeviceList(true);
        model_->switchDeviceList(false);
        for (int r = 0; r < 5; ++r) QCOMPARE(StateImg(*model_, r), QString("play_disable.png"));
    }

    void exitSaveWritesTheManualList() {
        WriteListFile(ListJson({{"b", "10.0.0.2"}, {"a", "10.0.0.1"}}));
        model_->getManualDevices();
        TraceCapture trace;
        DeleteModel();
        QVERIFY(trace.HasLine("name:a ip:10.0.0.1\n"));
        QCOMPARE(SavedReceivers(), QStringList({"a@10.0.0.1", "b@10.0.0.2"}));
        // an empty list is saved too
        NewModel();
        DeleteModel();
        QCOMPARE(SavedReceivers(), QStringList{});
        QVERIFY(ReadListFile().contains("\"Dev_Num\""));
    }

    // Each change of the hand-entered list is in the file at once, while the model lives: a
    // run that never reaches its exit save keeps it.
    void everyChangeIsSavedAtOnce() {
        LoadManual({{"b", "10.0.0.2"}, {"a", "10.0.0.1"}});
        QCOMPARE(model_->addDevice("c", "127.0.0.1"), 2);
        QCOMPARE(SavedReceivers(), QStringList({"a@10.0.0.1", "b@10.0.0.2", "c@127.0.0.1"}));
        model_->changeDeviceName(0, "d");
        QCOMPARE(SavedReceivers(), QStringList({"b@10.0.0.2", "c@127.0.0.1", "d@10.0.0.1"}));
        model_->deleteManualDevice("b", "10.0.0.2");
        QCOMPARE(SavedReceivers(), QStringList({"c@127.0.0.1", "d@10.0.0.1"}));
    }

    // A list file that could not be read survives the exit save of the empty list, unless the
    // user changed the list in this run.
    void exitSaveKeepsAnUnreadFile() {
        const QByteArray unread = "{\"Dev_Num\":1,\"Devices\":\"oops\"}";
        WriteListFile(unread);
        model_->getManualDevices();
        DeleteModel();
        QCOMPARE(ReadListFile(), unread);

        NewModel();
        model_->getManualDevices();
        model_->deleteManualDevice("x", "10.0.0.1");  // nothing to delete: no change
        DeleteModel();
        QCOMPARE(ReadListFile(), unread);

        NewModel();
        model_->getManualDevices();
        QCOMPARE(model_->addDevice("TALVO", "127.0.0.1"), 0);
        DeleteModel();
        QCOMPARE(SavedReceivers(), QStringList{"TALVO@127.0.0.1"});
        QFile bad(bin_.file("hostname.info.bad"));
        QVERIFY(bad.open(QIODevice::ReadOnly));
        QCOMPARE(bad.readAll(), unread);
    }

    void searchShowsTheAnnouncedReceivers() {
        RowLog log(model_);
        QVERIFY(SearchUntilFound());
        QCOMPARE(log.events.mid(log.events.size() - 3), QStringList({"+0-0", "+1-1", "+2-2"}));
        // renaming a found receiver makes it hand-entered and shows the manual list
        model_->changeDeviceName(1, "guest room");
        QCOMPARE(Rows(*model_), QStringList{"guest room@10.99.0.1"});
        model_->switchDeviceList(false);  // the mode stayed automatic
        QCOMPARE(Rows(*model_), QStringList{"guest room@10.99.0.1"});
        model_->switchDeviceList(true);
        QCOMPARE(Rows(*model_), kFound);
    }

    void searchEndingAfterASwitchToManual() {
        WriteListFile(ListJson({{"m", "10.0.0.1"}}));
        model_->getManualDevices();
        bool found = false;
        for (int attempt = 0; attempt < 4 && !found; ++attempt) {
            model_->searchDevices();
            model_->switchDeviceList(false);
            QCOMPARE(Rows(*model_), QStringList{"m@10.0.0.1"});
            QVERIFY(SearchesDone());
            found = Rows(*model_) == kFound;  // the search's end shows what it found
            model_->switchDeviceList(true);
        }
        QVERIFY(found);
        // still the manual mode when the search ended: switching to it did nothing then
        model_->switchDeviceList(false);
        model_->searchDevices();
        QVERIFY(SearchesDone());
        RowLog log(model_);
        model_->switchDeviceList(false);
        QVERIFY(log.events.isEmpty());
    }

    void overlappingSearches() {
        bool found = false;
        for (int attempt = 0; attempt < 4 && !found; ++attempt) {
            model_->searchDevices();
            model_->searchDevices();
            QCOMPARE(model_->findChildren<QThread*>().size(), 2);
            QVERIFY(SearchesDone());
            found = Rows(*model_) == kFound;
        }
        QVERIFY(found);
    }

    // The model goes while its searches run: the list is saved, the searches end before the
    // threads go, and their ends reach nothing.
    void destroyedDuringASearch() {
        WriteListFile(ListJson({{"b", "10.0.0.2"}, {"a", "10.0.0.1"}}));
        model_->getManualDevices();
        model_->searchDevices();
        model_->searchDevices();
        QElapsedTimer t;
        t.start();
        DeleteModel();
        // each search ends by its 5 s limit at the latest: a wait for them, never a hang
        QVERIFY2(t.elapsed() < TimeBoundMs(15.0), "waited longer than a search lasts");
        QTest::qWait(100);
        QCOMPARE(SavedReceivers(), QStringList({"a@10.0.0.1", "b@10.0.0.2"}));
    }
};

int main(int argc, char** argv) {
    return PlxQtTestMain<TestDeviceListModel>(argc, argv, true);
}

#include "test_DeviceListModel.moc"
