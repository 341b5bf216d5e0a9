// Decimal text of compact integers, for krnctl's JSON form: any value the
// compact form holds (magnitudes up to 2^250 - 1), far beyond 64 bits.
#pragma once

#include <string>
#include <string_view>

#include "foundation/compact_int.h"

namespace krnctl {

// "-" when the sign bit is set, then the magnitude's decimal digits without
// leading zeros ("0" for zero; "-0" shows a zero that carries the sign bit).
std::string CompactToDecimal(const MCompactInt& value);

// An optional "-" and one or more decimal digits (leading zeros allowed).
// False, with a reason in error and value unchanged, when the text is not
// such a number or its magnitude is 2^250 or more (no compact form). "-0" is
// zero without a sign.
[[nodiscard]] bool DecimalToCompact(std::string_view text, MCompactInt& value, std::string& error);

}  // namespace krnctl
