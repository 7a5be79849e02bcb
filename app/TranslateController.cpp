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
    // Read as the program's other files are (the folder is every user's to write), and loaded
    // from its bytes, so that QTranslator looks up no other name there. Anything else at the
    // path counts as no catalogue: the texts stay as written.
    std::string bytes;
    ReadInstalledFile(file, &bytes);
    translator->load(nullptr, 0);  // lets go of the old bytes before they are replaced
    catalogue.swap(bytes);
    translator->load(reinterpret_cast<const uchar*>(catalogue.data()),
                     static_cast<int>(catalogue.size()));
    if (engine) engine->retranslate();
}

void TranslateController::loadCurLanguage() {
    switch (QLocale::system().language()) {
    case QLocale::Chinese: loadLanguage(Language::ZH_CN); break;
    case QLocale::English:
    default: loadLanguage(Language::EN_US); break;
    }
}
