// Text at the boundary between MString and Qt, and the configurator's fonts.
// Both sides are UTF-16, so the conversions are exact.
#pragma once

#include <QFont>
#include <QString>

#include "foundation/mstring.h"

inline QString ToQString(const MString& text) {
  return QString::fromUtf16(text.CStr(), static_cast<qsizetype>(text.Length()));
}

inline MString ToMString(const QString& text) {
  return MString::FromUnits(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<uint32_t>(text.size()));
}

// Tahoma at the given pixel height where it is installed, else the desktop's
// sans-serif face at that height.
QFont FormFont(int pixelHeight, bool bold = false);
