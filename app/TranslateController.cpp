#include "TranslateController.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>

#include "bindir.h"

TranslateController::TranslateController(QQmlEngine* engine)
    : QObject(nullptr), engine(engine), translator(new QTranslator(this)) {
    QCoreApplication::installTranslator(translator);
}

TranslateController* TranslateController::instance(QQmlEngine* engine) {
    static TranslateController controller(engine);
    return &controller;
}

void TranslateController::loadLanguage(Language lang) {
    const char* file = "en_US.qm";
    if (lang == Language::ZH_CN || lang == Language::ZH_TW) file = "zh_CN.qm";
    // the catalog's exact name: with no suffix and no delimiters given, QTranslator would also
    // try other names in the shared folder ("en_US.qm.qm", "en_US", "en")
    translator->load(QString::fromLatin1(file), QString::fromStdString(PlorimaxBinDir()),
                     QStringLiteral(""), QStringLiteral(""));
    if (engine) engine->retranslate();
}

void TranslateController::loadCurLanguage() {
    switch (QLocale::system().language()) {
    case QLocale::Chinese: loadLanguage(Language::ZH_CN); break;
    case QLocale::English:
    default: loadLanguage(Language::EN_US); break;
    }
}
