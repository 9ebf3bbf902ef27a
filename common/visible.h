// Text for a line a terminal shows (a report on standard error): stored text
// and file names may hold bytes that make a terminal act.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte that would make a terminal act shown in caret
// notation: the C0 controls and DEL (ESC as ^[, DEL as ^?) and the C1 range
// 0x80-0x9F, which an 8-bit terminal takes as controls and which is the
// second byte of a C1 control in UTF-8 (0x9B, CSI, as M-^[).
inline std::string VisibleText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 && c < 0xA0) {
            shown += "M-";
            c = static_cast<unsigned char>(c - 0x80);
        }
        if (c < 0x20 || c == 0x7F) {
            shown += '^';
            shown += static_cast<char>(c ^ 0x40);
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}
