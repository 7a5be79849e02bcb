/*
 * Turns the core's receiver records into Device values, keeps found and hand-entered receivers in
 * separate lists, and gives the view a copy as its rows. A search goes from searchDevices through
 * Worker to doSearch on its own thread, and then back to updateSearchedDevices on the GUI thread.
 * Rows are added or removed between the model's begin and end calls, which keep an attached view
 * in step. Edits to the hand-entered list set manualEdited before they save, because the save
 * passes that flag on.
 */
#include "DeviceListModel.h"

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCtl.h"
#include "DeviceList.h"
#include "DeviceSearch.h"
#include "trace.h"

Device::Device(const QString& name, const QString& ipAddress)
    : name(name), ipAddress(ipAddress), stateImg("play_disable.png"), state(0) {}

// Sets the state and the matching image together; it emits nothing, since a Device is a plain
// value without signals.
void Device::setState(int newState) {
    state = newState;
    switch (newState) {
    case 0: stateImg = "play_disable.png"; break;
    case 1: stateImg = "play.png"; break;
    case 2: stateImg = "stop.png"; break;
    default: break;
    }
}

Worker::Worker(DeviceListModel* model) : QObject(nullptr), model(model) {}

Worker::~Worker() = default;

// Runs on the search thread because the worker was moved there. The signal comes after doSearch,
// so its receiver finds the new list already in place.
void Worker::doLongTimeWork() {
    model->doSearch();
    emit workFinished();
}

// Identity is the address text, compared exactly.
static bool containsDevice(const QList<Device>& list, const Device& device) {
    for (const Device& d : list)
        if (d.getIpAddress() == device.getIpAddress()) return true;
    return false;
}

static int indexOfDevice(const QList<Device>& list, const Device& device) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i].getIpAddress() == device.getIpAddress()) return i;
    return -1;
}

// Removing the first match is enough as long as the list holds an address once, which the merge
// and the edits of manualDevices maintain. An unknown address changes nothing.
static void removeDevice(QList<Device>& list, const Device& device) {
    int i = indexOfDevice(list, device);
    if (i >= 0) list.removeAt(i);
}

// The first item of an address wins, also among the new items themselves.
static void mergeDevices(QList<Device>& target, const QList<Device*>& items) {
    for (const Device* d : items)
        if (!containsDevice(target, *d)) target.append(*d);
}

// Compares names by the user's locale. std::sort is not stable, so receivers with equal names may
// come out in either order.
static void sortByName(QList<Device>& list) {
    std::sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
        return QString::localeAwareCompare(a.getName(), b.getName()) < 0;
    });
}

// Decodes a NUL-terminated UTF-8 text that may fill its whole field.
static QString FieldText(const char* field, size_t size) {
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, size)));
}

static Device* NewDevice(const CastDevice& record) {
    return new Device(FieldText(record.name, sizeof record.name),
                      FieldText(record.ipaddress, sizeof record.ipaddress));
}

// A count of zero or less skips the loop, and free accepts the null that records starts with. The
// new items copy their texts, so the records can be released here.
void collectSearchedDevices(QList<Device*>& devices) {
    CastDevice* records = nullptr;
    int count = CorvelinSearchDevices(&records);
    for (int i = 0; i < count; ++i) devices.append(NewDevice(records[i]));
    free(records);
}

void collectManualDevices(QList<Device*>& devices) {
    CastDevice* records = nullptr;
    int count = CorvelinGetIPCastList(&records);
    TracePlain("get mannual devices num:%d\n", count);
    for (int i = 0; i < count; ++i) {
        devices.append(NewDevice(records[i]));
        // The precision limits each read to the field's size, since a text filling its field has
        // no terminator.
        TracePlain("device %d name:%.*s ip:%.*s\n", i, static_cast<int>(sizeof records[i].name),
                   records[i].name, static_cast<int>(sizeof records[i].ipaddress),
                   records[i].ipaddress);
    }
    free(records);
}

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractListModel(parent) {}

DeviceListModel::~DeviceListModel() {
    for (const Device& d : manualDevices)
        TracePlain("name:%s ip:%s\n", d.getName().toUtf8().constData(),
                   d.getIpAddress().toUtf8().constData());
    SaveDeviceListBridge(manualDevices, manualEdited);
    // A search still running reaches this model through its worker: let it end (at most its
    // own remaining time) before the lists and the thread objects go. Its queued end is
    // dropped with the model.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    // quit takes effect once the running slot returns, and wait blocks until the thread has ended.
    // Destroying a QThread that still runs would abort the program.
    for (QThread* t : threads) {
        t->quit();
        t->wait();
    }
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // a row has no children: a list model answers 0 for any valid parent
    if (parent.isValid()) return 0;
    return shownDevices.size();
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= shownDevices.size()) return QVariant();
    const Device& d = shownDevices[index.row()];
    switch (role) {
    case NameRole: return d.getName();
    case IpAddressRole: return d.getIpAddress();
    case StateImgRole: return d.getStateImg();
    default: return QVariant();
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    QHash<int, QByteArray> roles;
    roles[NameRole] = "name";
    roles[IpAddressRole] = "ipAddress";
    roles[StateImgRole] = "stateImg";
    return roles;
}

// Every change of the hand-entered list is on the disk at once: a run that ends without its
// exit save (a signal, a lost display) keeps it all the same.
void DeviceListModel::saveManualDevices() {
    SaveDeviceListBridge(manualDevices, manualEdited);
}

void DeviceListModel::clearShownDevices() {
    if (shownDevices.isEmpty()) return;
    // The last row is inclusive: three rows are announced as 0 to 2. An empty list returned above,
    // as it would give 0 to -1.
    beginRemoveRows(QModelIndex(), 0, shownDevices.size() - 1);
    shownDevices.clear();
    endRemoveRows();
}

void DeviceListModel::appendShownDevice(const Device& device) {
    const int n = shownDevices.size();
    beginInsertRows(QModelIndex(), n, n);
    shownDevices.append(device);
    endInsertRows();
}

void DeviceListModel::showDevices(const QList<Device>& devices) {
    for (const Device& d : devices) appendShownDevice(d);
}

QList<Device> DeviceListModel::copySearchedDevices() {
    // The lock is held until the returned copy is made, so the caller can walk it while a search
    // replaces the list.
    std::lock_guard<std::mutex> lock(searchLock);
    return searchedDevices;
}

void DeviceListModel::searchDevices() {
    QThread* thread = new QThread(this);
    // The worker gets no parent, because Qt does not move an object with a parent to another
    // thread; deleteLater releases it instead.
    Worker* worker = new Worker(this);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &Worker::doLongTimeWork);
    connect(worker, &Worker::workFinished, this, &DeviceListModel::updateSearchedDevices);
    connect(worker, &Worker::workFinished, thread, &QThread::quit);
    connect(worker, &Worker::workFinished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void DeviceListModel::doSearch() {
    QList<Device*> found;
    // The slow collecting happens before the lock is taken, so the GUI thread waits at most for
    // the merge and sort.
    collectSearchedDevices(found);
    {
        std::lock_guard<std::mutex> lock(searchLock);
        searchedDevices.clear();
        mergeDevices(searchedDevices, found);
        sortByName(searchedDevices);
    }
    qDeleteAll(found);
}

void DeviceListModel::updateSearchedDevices() {
    QList<Device> copy = copySearchedDevices();
    clearShownDevices();
    showDevices(copy);
}

// Replaces the list in memory only: the shown rows and manualEdited stay as they are.
void DeviceListModel::getManualDevices() {
    QList<Device*> loaded;
    collectManualDevices(loaded);
    manualDevices.clear();
    mergeDevices(manualDevices, loaded);
    sortByName(manualDevices);
    qDeleteAll(loaded);
}

void DeviceListModel::selectedChange(int currentindex, int index) {
    const int n = shownDevices.size();
    if (currentindex < 0 || currentindex >= n || index >= n || index < 0) return;
    // Clearing comes before selecting, so when both indexes are equal the row ends up selected.
    shownDevices[currentindex].setState(0);
    shownDevices[index].setState(1);
}

int DeviceListModel::shownRowOf(QString ipAddress) {
    return indexOfDevice(shownDevices, Device(QString(), ipAddress));
}

void DeviceListModel::switchDeviceList(bool bSwitchToAuto) {
    if (bSwitchToAuto == bAutoMode) return;
    bAutoMode = bSwitchToAuto;
    clearShownDevices();
    if (bSwitchToAuto)
        showDevices(copySearchedDevices());
    else
        showDevices(manualDevices);
}

// The cast comes first, and a failed one leaves the lists and file untouched. An address already
// present keeps its old name, and its existing index is returned.
int DeviceListModel::addDevice(QString name, QString ipAddress) {
    int r = StartCastBridge(name, ipAddress);
    if (r != 0) return r;
    Device device(name, ipAddress);
    if (!containsDevice(manualDevices, device)) {
        manualDevices.append(device);
        manualEdited = true;
        appendShownDevice(device);
        saveManualDevices();
    }
    return indexOfDevice(manualDevices, device);
}

void DeviceListModel::deleteManualDevice(QString name, QString ipAddress) {
    Device key(name, ipAddress);
    // The row is looked up separately in each list, since the same address can stand at different
    // positions. Only the address decides; the name is ignored.
    int row = indexOfDevice(shownDevices, key);
    if (row >= 0) {
        beginRemoveRows(QModelIndex(), row, row);
        shownDevices.removeAt(row);
        endRemoveRows();
    }
    if (containsDevice(manualDevices, key)) {
        removeDevice(manualDevices, key);
        manualEdited = true;
        saveManualDevices();
    }
}

void DeviceListModel::changeDeviceName(int currentindex, QString newName) {
    if (currentindex < 0 || currentindex >= shownDevices.size()) return;
    // Takes the address from the shown row before the rows are cleared. A new name can change the
    // sort position, so the view is rebuilt instead of updating one row.
    Device renamed(newName, shownDevices[currentindex].getIpAddress());
    removeDevice(manualDevices, renamed);
    manualDevices.append(renamed);
    manualEdited = true;
    sortByName(manualDevices);
    saveManualDevices();
    clearShownDevices();
    showDevices(manualDevices);
}
