// The language switcher: owns the application's one translator, loads the catalogue of a
// language from the base folder into it (only a regular file of root's or the user's, read
// whole) and has the QML engine re-evaluate its texts.
// One instance per process, made by the first `instance` call; GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <string>

class QQmlEngine;
class QTranslator;

class TranslateController : public QObject {
    Q_OBJECT
public:
    enum class Language { EN_US = 1, ZH_CN = 2, ZH_TW = 3 };
    Q_ENUM(Language)

    // The one instance, bound to the engine of the first call; later arguments are ignored.
    static TranslateController* instance(QQmlEngine* engine);

    // English for an English system, Chinese for any Chinese one, English otherwise.
    Q_INVOKABLE void loadCurLanguage();
    // Replaces the catalogue (a missing one leaves the source texts) and retranslates.
    Q_INVOKABLE void loadLanguage(Language lang);

private:
    explicit TranslateController(QQmlEngine* engine);

    // Not owned; a QPointer so that an engine destroyed first is not retranslated.
    QPointer<QQmlEngine> engine;
    QTranslator* translator;
    // The bytes of the loaded catalogue: the translator reads them where they lie.
    std::string catalogue;
};
