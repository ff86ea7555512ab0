#pragma once

#include <QString>
#include <QStringList>

namespace tavori::text {

// White space and newlines removed from both ends (every Unicode space separator, the ASCII
// controls 9 to 13, U+0085, U+2028, U+2029).
QString trimmed(const QString& text);
// Any character with the Unicode White_Space property.
bool containsWhitespace(const QString& text);
// User-perceived characters: extended grapheme clusters.
qsizetype characterCount(const QString& text);
QStringList characters(const QString& text);
// A character whose first scalar is a line break (U+000A to U+000D, U+0085, U+2028, U+2029).
bool containsLineBreak(const QString& text);

} // namespace tavori::text
