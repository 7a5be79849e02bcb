// The IP-address holder: its initial text, writes through the property and their signal.
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "IpAddress.h"
#include "app_test_env.h"

// Checks the holder through both its property and its plain setter: a new object starts with
// dotted text beginning 10, 172 or 192, and the change signal comes once per real change of the
// text.
class TestIpAddress : public QObject {
    Q_OBJECT
private slots:
    void writesThroughTheProperty() {
        IpAddress a;
        QRegularExpression dotted("^(10|172|192)\\.[0-9]+\\.[0-9]+\\.[0-9]+$");
        QVERIFY(dotted.match(a.property("ipAddress").toString()).hasMatch());
        QSignalSpy changed(&a, &IpAddress::ipAddressChanged);
        a.setProperty("ipAddress", "10.1.2.3");
        // An equal value must stay silent, so two writes leave the count at 1.
        a.setProperty("ipAddress", "10.1.2.3");
        QCOMPARE(changed.count(), 1);
        a.setProperty("ipAddress", "");  // no check: anything is stored
        QCOMPARE(changed.count(), 2);
        QCOMPARE(a.getIpAddress(), QString());
        // The plain setter must signal too, taking the count from 2 to 3.
        a.setIpAddress("not an address");
        QCOMPARE(a.property("ipAddress").toString(), QString("not an address"));
        QCOMPARE(changed.count(), 3);
    }
};

int main(int argc, char** argv) {
    return PlxQtTestMain<TestIpAddress>(argc, argv, false);
}

#include "test_IpAddress.moc"
