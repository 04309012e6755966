#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include "app/Translation.h"

namespace lfapp {

bool InstallTranslations(UiLanguage language) {
    ChooseLanguage(language);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    // The translators live as long as the application that uses them.
    auto* translator = new QTranslator(app);
    bool loaded = false;
    if (language == UiLanguage::English) {
        loaded = translator->load(QStringLiteral(":/i18n/lanternfish_en.qm"));
    } else {
        loaded = translator->load(QStringLiteral("qtbase_zh_CN"),
                                  QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    if (!loaded) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace lfapp
