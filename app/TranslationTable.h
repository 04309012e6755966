// The English texts of the program, generated at build time from
// app/i18n/lanternfish_en.ts by lf-translation-table: one entry per
// translated text, sorted by context and then by source text (byte order).
#pragma once

#include <cstddef>

namespace lfapp {

struct TranslationEntry {
    const char* context;
    const char* source;
    const char* translation;
};

extern const TranslationEntry kEnglishTexts[];
extern const size_t kEnglishTextCount;

}  // namespace lfapp
