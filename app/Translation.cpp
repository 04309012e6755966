#include "app/Translation.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "app/TranslationTable.h"

namespace lfapp {

namespace {

std::atomic<UiLanguage> g_language{UiLanguage::Chinese};

bool IsLanguage(std::string_view locale, std::string_view code) {
    if (locale.substr(0, code.size()) != code) return false;
    return locale.size() == code.size() || locale[code.size()] == '_' ||
           locale[code.size()] == '.' || locale[code.size()] == '@' || locale[code.size()] == '-';
}

}  // namespace

UiLanguage LanguageFromEnvironment(const EnvironmentReader& env) {
    const char* list = env("LANGUAGE");
    if (list != nullptr) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (IsLanguage(entry, "en")) return UiLanguage::English;
            if (IsLanguage(entry, "zh")) return UiLanguage::Chinese;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (value == nullptr || *value == '\0') continue;
        return IsLanguage(value, "en") ? UiLanguage::English : UiLanguage::Chinese;
    }
    return UiLanguage::Chinese;
}

UiLanguage LanguageFromEnvironment() {
    return LanguageFromEnvironment([](const char* name) { return std::getenv(name); });
}

void ChooseLanguage(UiLanguage language) {
    g_language = language;
}

std::string translate(const char* context, const char* text) {
    if (g_language != UiLanguage::English) return text;
    const std::string_view c(context), t(text);
    const TranslationEntry* end = kEnglishTexts + kEnglishTextCount;
    const TranslationEntry* at = std::lower_bound(
        kEnglishTexts, end, std::pair(c, t), [](const TranslationEntry& e, auto key) {
            const std::string_view ec(e.context);
            return ec < key.first || (ec == key.first && std::string_view(e.source) < key.second);
        });
    if (at != end && c == at->context && t == at->source) return at->translation;
    return text;
}

std::string TranslateKnown(const char* context, const std::string& text) {
    std::string shown = translate(context, text.c_str());
    // A known text followed by details on further lines (a path and the
    // system's reason): the first line is translated, the details stay.
    const size_t end = text.find('\n');
    if (shown == text && end != std::string::npos) {
        shown = translate(context, text.substr(0, end).c_str()) + text.substr(end);
    }
    return shown;
}

std::string WithArguments(std::string text, std::initializer_list<std::string> values) {
    int n = 1;
    for (const std::string& value : values) {
        const std::string marker = "%" + std::to_string(n++);
        const size_t at = text.find(marker);
        if (at != std::string::npos) text.replace(at, marker.size(), value);
    }
    return text;
}

}  // namespace lfapp
