#pragma once

#include <QString>

// The family that carries the program's Chinese texts: a well-known CJK family when one is
// installed, else any family the font database lists for Simplified Chinese; empty when there
// is none, and the platform's fallback then finds the glyphs.
QString chinese_font_family();

// Makes that family the application font, so that no text waits for a fallback search.
// Call once the application object exists.
void apply_chinese_font();
