// Filling the program's records in tests: the text fields of a user record and
// the string slots of the settings.
#pragma once

#include "kembrilo.h"

#include <cstring>
#include <string_view>

// Sets a text field of a user record: its length byte to the text's length
// (which a test may make larger than the field), the text cut to the field,
// the rest zero.
template <std::size_t N> void SetText(PStr<N>& field, std::string_view text) {
    field.len = static_cast<uint8_t>(text.size());
    std::memset(field.text, 0, N - 1);
    std::memcpy(field.text, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// Sets a NUL-terminated string slot of the settings: the text, then NULs to
// the end. A text as long as the slot leaves no NUL in it, as in a damaged
// file.
template <std::size_t N> void SetSlot(char (&slot)[N], std::string_view text) {
    std::memset(slot, 0, N);
    std::memcpy(slot, text.data(), text.size() < N ? text.size() : N);
}
