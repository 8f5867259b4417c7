#pragma once

#include <QString>

// The amplifier's gain ranges; lower indices are the more sensitive ones.
enum class TAmpGain : int { ag100G = 0, ag10G = 1, ag1G = 2, ag100M = 3 };

namespace AmpGain {
constexpr int count = 4;
constexpr int none = 4; // what a lookup of an unknown name gives
// "100G", "10G", "1G", "100M"; empty for an index outside 0..3.
QString name(int index);
// Exact (case-sensitive) lookup; `none` when the name is not one of the four.
int indexOf(const QString& name);
constexpr int headCode(int index) {
    return index + 1;
}
} // namespace AmpGain
