// The language switcher with the compiled catalogues: the catalogue chosen for the system
// locale (each locale in a child process of its own, since Qt reads it once), explicit
// choices, a missing catalogue, the retranslation of a QML text, the one instance, and the
// uncreatable QML type with its enumeration.
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTranslator>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "TranslateController.h"
#include "app_test_env.h"
#include "wait_until.h"

namespace {

using Language = TranslateController::Language;

// Every text the window documents mark for translation, by document.
const char* const kMainTexts[] = {
    "TALVO", "auto", "manual", "Please input cast ip address!", "delete",
    "Start audio sharing", "Stop audio sharing", "Single screen", "Capture ratio", "Original",
    "4:3", "16:9", "16:10", "Encoding mode", "CRF", "ABR", "About Corvelin", "QUit",
    "Please input input code!", "please intput new host name!", "ok", "cancel",
    "Connection error!"};
// Looked up in the context "about", the list above in "main". Qt finds a translation by context
// and source text together, so a text under the wrong context counts as missing.
const char* const kAboutTexts[] = {"About TALVO", "Version"};
// Texts that read the same in Chinese.
const QStringList kSameInChinese = {"TALVO", "4:3", "16:9", "16:10", "CRF", "ABR"};

// Shows which catalogue is in force, since the source text is spelled unlike each translation:
// "Quit" means the English one, "退出" a Chinese one, and "QUit" itself that none is loaded.
QString Quit() {
    return QCoreApplication::translate("main", "QUit");
}

const char kReason[] = "不能创建TranslateController对象";

}  // namespace

// The cases share one controller, and the language it was left in carries over from case to case.
// Cases that depend on a language therefore load it first, and those that damage a catalogue put
// it back.
class TestTranslateController : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempBinDir> bin_;
    std::unique_ptr<QQmlEngine> engine_;
    // Obtained from instance() and not deleted by this class.
    TranslateController* controller_ = nullptr;

private slots:
    void initTestCase() {
        bin_.reset(new TempBinDir());
        engine_.reset(new QQmlEngine());
        controller_ = TranslateController::instance(engine_.get());
        QVERIFY(controller_);
        // as the program registers it
        qmlRegisterUncreatableType<TranslateController>("qo.translate", 1, 0, "Language",
                                                        QString::fromUtf8(kReason));
    }
    void cleanupTestCase() {
        // The engine goes first, while the directory with the catalogues still exists.
        engine_.reset();
        bin_.reset();
    }

    // German and C have no catalogue of their own here and must end up with the English one, not
    // with the source text.
    void systemLocaleChoosesTheCatalogue_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("quit");
        QTest::newRow("English") << "en_US.UTF-8" << "Quit";
        QTest::newRow("German") << "de_DE.UTF-8" << "Quit";
        QTest::newRow("Chinese PRC") << "zh_CN.UTF-8" << QString::fromUtf8("退出");
        QTest::newRow("Chinese Taiwan") << "zh_TW.UTF-8" << QString::fromUtf8("退出");
        QTest::newRow("C") << "C" << "Quit";
    }
    void systemLocaleChoosesTheCatalogue() {
        QFETCH(QString, locale);
        QFETCH(QString, quit);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // All three are set, because a value inherited from the caller's environment could
        // otherwise decide the locale.
        env.insert("LC_ALL", locale);
        env.insert("LANG", locale);
        env.insert("LANGUAGE", locale);
        QProcess probe;
        probe.setProcessEnvironment(env);
        // Starts this same program again; main sees the argument, prints the Quit text for the
        // locale and leaves without running the tests.
        probe.start(QCoreApplication::applicationFilePath(), {"--probe-system-locale"});
        QVERIFY(probe.waitForFinished(TimeBoundMs(30.0)));
        QCOMPARE(probe.exitCode(), 0);
        // The child writes UTF-8 with a line end, which trimmed() removes.
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), quit);
    }

    void explicitChoices_data() {
        QTest::addColumn<int>("lang");
        QTest::addColumn<QString>("quit");
        QTest::newRow("EN_US") << 1 << "Quit";
        QTest::newRow("ZH_CN") << 2 << QString::fromUtf8("退出");
        QTest::newRow("ZH_TW") << 3 << QString::fromUtf8("退出");
        // 0 and 4 lie on either side of the keys 1 to 3; both must load English.
        QTest::newRow("0") << 0 << "Quit";
        QTest::newRow("4") << 4 << "Quit";
    }
    void explicitChoices() {
        QFETCH(int, lang);
        QFETCH(QString, quit);
        // The cast lets numbers outside the enumeration reach the controller.
        controller_->loadLanguage(static_cast<Language>(lang));
        QCOMPARE(Quit(), quit);
    }

    void missingCatalogueLeavesTheSourceTexts() {
        // Puts Chinese texts in force first. The "QUit" below then proves that a failed load also
        // drops the previous catalogue instead of keeping it.
        controller_->loadLanguage(Language::ZH_CN);
        QVERIFY(QFile::remove(bin_->file("zh_CN.qm")));
        controller_->loadLanguage(Language::ZH_CN);
        QCOMPARE(Quit(), QString("QUit"));
        // Later cases need the catalogue again.
        QVERIFY(QFile::copy(QString(PLX_QM_DIR) + "/zh_CN.qm", bin_->file("zh_CN.qm")));
    }

    // The catalogue is read as the program's other files are: only a regular file of root's
    // (the test runs as root, so also the user's) within the cap; anything else at the path is
    // no catalogue, and a FIFO never holds the load.
    void catalogueReadOnlyWhenItIsRootsRegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("quit");
        QTest::newRow("root's file") << "root" << QString::fromUtf8("退出");
        QTest::newRow("another user's file") << "foreign" << "QUit";
        QTest::newRow("link to root's catalogue") << "link" << "QUit";
        QTest::newRow("fifo") << "fifo" << "QUit";
        QTest::newRow("over the cap") << "large" << "QUit";
    }
    void catalogueReadOnlyWhenItIsRootsRegularFile() {
        QFETCH(QString, kind);
        QFETCH(QString, quit);
        const QString path = bin_->file("zh_CN.qm");
        const QByteArray p = path.toLocal8Bit();
        const QString source = QString(PLX_QM_DIR) + "/zh_CN.qm";
        // Each kind is built at the very path the controller loads from, so the copy there has to
        // go first.
        QVERIFY(QFile::remove(path));
        if (kind == "root" || kind == "foreign") {
            QVERIFY(QFile::copy(source, path));
            // The content stays valid and only the owner changes. Giving a file away needs root.
            if (kind == "foreign") QCOMPARE(chown(p.constData(), 4001, 4001), 0);
        } else if (kind == "link") {
            // The link leads to a good catalogue, so its content cannot be the reason for the
            // refusal.
            QVERIFY(QFile::link(source, path));
        } else if (kind == "fifo") {
            // Has no writer, so a blocking open would stop the test here.
            QCOMPARE(mkfifo(p.constData(), 0666), 0);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QFile in(source);
            QVERIFY(in.open(QIODevice::ReadOnly));
            f.write(in.readAll());
            f.write(QByteArray(1024 * 1024, '\0'));  // a valid catalogue, padded over the cap
        }
        controller_->loadLanguage(Language::ZH_CN);
        QCOMPARE(Quit(), quit);
        // For the link this removes only the link; the source catalogue stays and is copied back
        // next.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::copy(source, path));
        controller_->loadLanguage(Language::EN_US);
    }

    void qmlTextsFollowTheLanguage() {
        QQmlComponent c(engine_.get());
        // qsTr takes its context from the base name of the document, so the URL has to end in
        // main.qml for "auto" to be found under "main".
        c.setData("import QtQml 2.12\nQtObject { property string t: qsTr(\"auto\") }",
                  QUrl::fromLocalFile(bin_->file("main.qml")));
        std::unique_ptr<QObject> o(c.create());
        QVERIFY2(o, qPrintable(c.errorString()));
        // The object already exists, so its text changes only if the controller makes the engine
        // evaluate the binding again.
        controller_->loadLanguage(Language::ZH_CN);
        QCOMPARE(o->property("t").toString(), QString::fromUtf8("自动"));
        // the window calls it through the context property, with the enumeration's keys
        engine_->rootContext()->setContextProperty("controller", controller_);
        QQmlComponent call(engine_.get());
        call.setData("import QtQml 2.12\nimport qo.translate 1.0\n"
                     "QtObject { Component.onCompleted: controller.loadLanguage(Language.EN_US) }",
                     QUrl::fromLocalFile(bin_->file("call.qml")));
        // The language changes during this call, so the earlier object o can be checked right
        // after it.
        std::unique_ptr<QObject> caller(call.create());
        QVERIFY2(caller, qPrintable(call.errorString()));
        QCOMPARE(o->property("t").toString(), QString("auto"));
        // Back to Chinese, so that the effect of loadCurLanguage() can be seen.
        controller_->loadLanguage(Language::ZH_CN);
        call.setData("import QtQml 2.12\n"
                     "QtObject { Component.onCompleted: controller.loadCurLanguage() }",
                     QUrl::fromLocalFile(bin_->file("call2.qml")));
        caller.reset(call.create());
        QVERIFY2(caller, qPrintable(call.errorString()));
        QCOMPARE(o->property("t").toString(), QString("auto"));  // the test runs in no Chinese locale
    }

    // A second engine gets the same controller, and texts living in the first engine must still
    // follow the language afterwards.
    void oneInstanceBoundToTheFirstEngine() {
        QQmlEngine other;
        QCOMPARE(TranslateController::instance(&other), controller_);
        QQmlComponent c(engine_.get());
        c.setData("import QtQml 2.12\nQtObject { property string t: qsTr(\"cancel\") }",
                  QUrl::fromLocalFile(bin_->file("main.qml")));
        std::unique_ptr<QObject> o(c.create());
        controller_->loadLanguage(Language::ZH_TW);
        QCOMPARE(o->property("t").toString(), QString::fromUtf8("取消"));
        // Leaves English in force for the cases that follow.
        controller_->loadLanguage(Language::EN_US);
    }

    void languageTypeIsUncreatableButItsKeysWork() {
        QQmlComponent create(engine_.get());
        create.setData("import qo.translate 1.0\nLanguage {}", QUrl::fromLocalFile(bin_->file("create.qml")));
        // The refusal comes while the document is compiled, so there is no need to call create().
        QVERIFY(create.isError());
        QVERIFY2(create.errorString().contains(QString::fromUtf8(kReason)),
                 qPrintable(create.errorString()));

        // Being uncreatable must not hide the enumeration: the keys resolve through the imported
        // type name.
        QQmlComponent keys(engine_.get());
        keys.setData("import QtQml 2.12\nimport qo.translate 1.0\n"
                     "QtObject { property var v: [Language.EN_US, Language.ZH_CN, Language.ZH_TW] }",
                     QUrl::fromLocalFile(bin_->file("keys.qml")));
        std::unique_ptr<QObject> o(keys.create());
        QVERIFY2(o, qPrintable(keys.errorString()));
        // The same numbers that explicitChoices passes in directly.
        QCOMPARE(o->property("v").toList(), QVariantList({1, 2, 3}));
    }

    void catalogsTranslateEveryText_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh_CN") << "zh_CN.qm" << true;
        QTest::newRow("en_US") << "en_US.qm" << false;
    }
    void catalogsTranslateEveryText() {
        QFETCH(QString, file);
        QFETCH(bool, chinese);
        QTranslator t;
        // Read straight from the build's catalogue directory and never installed, so neither the
        // controller nor its current language plays a part.
        QVERIFY(t.load(QString(PLX_QM_DIR) + "/" + file));
        auto check = [&](const char* context, const char* text) {
            // QTranslator answers an unknown text with an empty string, not with the source text,
            // so a gap shows up as empty.
            QString tr = t.translate(context, text);
            QVERIFY2(!tr.isEmpty(), text);
            if (chinese && !kSameInChinese.contains(text)) {
                bool han = false;
                // One character in the CJK Unified Ideographs block, U+4E00 to U+9FFF, is enough;
                // this catches an entry that merely repeats the English text.
                for (QChar ch : tr) han = han || (ch.unicode() >= 0x4E00 && ch.unicode() <= 0x9FFF);
                QVERIFY2(han, text);
            }
        };
        for (const char* text : kMainTexts) check("main", text);
        for (const char* text : kAboutTexts) check("about", text);
        // The source texts are keys and keep their odd spelling; the English catalogue supplies
        // the proper wording.
        if (!chinese) {
            QCOMPARE(t.translate("main", "QUit"), QString("Quit"));
            QCOMPARE(t.translate("main", "please intput new host name!"),
                     QString("Please input a new host name!"));
        }
    }
};

int main(int argc, char** argv) {
    // Checked before the test set-up, so that the child does nothing but print its one line.
    if (argc == 2 && QByteArray(argv[1]) == "--probe-system-locale") {
        // a child of the test: the catalogue this system locale gets
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Created after the platform is set, since the constructor is what loads the platform
        // plugin; offscreen needs no display.
        QGuiApplication app(argc, argv);
        TempBinDir bin;
        QQmlEngine engine;
        // Uses the same call as the program's own choice by system locale, under the environment
        // given by the parent.
        TranslateController::instance(&engine)->loadCurLanguage();
        printf("%s\n", Quit().toUtf8().constData());
        return 0;
    }
    // the cases that follow the system locale expect a neutral one
    qputenv("LC_ALL", "C.UTF-8");
    return PlxQtTestMain<TestTranslateController>(argc, argv, false);
}

#include "test_TranslateController.moc"
