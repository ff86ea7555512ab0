/*
 * Provides text rules on QString: trimming, white-space tests, and splitting into user-perceived
 * characters. The splitting runs ICU's character break iterator over the string's UTF-16 buffer,
 * and characterCount, characters and containsLineBreak each receive one callback per character
 * from it.
 */
#include "platform/textrules.h"

#include <unicode/ubrk.h>

#include <memory>

namespace tavori::text {

namespace {

bool isWhiteSpace(char32_t c) {
    // The White_Space property: QChar::isSpace covers exactly this set in the BMP.
    return c < 0x10000 && QChar::isSpace(c);
}

template <typename F>
void forEachCharacter(const QString& text, F&& f) {
    if (text.isEmpty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    // The iterator reads the QString's UTF-16 data in place, so its boundaries are UTF-16 offsets
    // that mid takes as they are; unique_ptr closes it on every return.
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()),
                  &status),
        &ubrk_close);
    if (U_FAILURE(status) || !it) {
        // Without break data each code point counts as a character.
        for (qsizetype i = 0; i < text.size();) {
            // A high surrogate followed by another unit makes a pair of two units; a lone one at
            // the end counts as one unit.
            const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            f(QStringView(text).mid(i, n));
            i += n;
        }
        return;
    }
    int32_t start = ubrk_first(it.get());
    // Each pair of neighbouring boundaries is one cluster: "e" plus a combining accent gives
    // boundaries 0 and 2, one character of two units.
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get()))
        f(QStringView(text).mid(start, end - start));
}

} // namespace

QString trimmed(const QString& text) {
    return text.trimmed();
}

bool containsWhitespace(const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        if (isWhiteSpace(c))
            return true;
    }
    return false;
}

qsizetype characterCount(const QString& text) {
    qsizetype count = 0;
    forEachCharacter(text, [&](QStringView) { ++count; });
    return count;
}

QStringList characters(const QString& text) {
    QStringList result;
    forEachCharacter(text, [&](QStringView c) { result.append(c.toString()); });
    return result;
}

bool containsLineBreak(const QString& text) {
    bool found = false;
    forEachCharacter(text, [&](QStringView c) {
        // Only the first scalar of a cluster is tested, so "\r\n", one cluster, is found by its
        // CR.
        const char32_t first = c.toUcs4().value(0);
        if ((first >= 0x0A && first <= 0x0D) || first == 0x85 || first == 0x2028 || first == 0x2029)
            found = true;
    });
    return found;
}

} // namespace tavori::text
