// The text of a record in the print run, in CAPTURED.TXT's bytes.
#include "print_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

using namespace print_field;

constexpr std::array<std::string_view, kPrintableFields> kFieldLabels = {
    "       Company: ", "         Title: ", "          Name: ", "     Address 1: ",
    "     Address 2: ", "          City: ", "         State: ", "           Zip: ",
    "       Country: ", "   Voice Phone: ", "    Data Phone: ", "     Fax Phone: ",
    "         Alias: ", "          From: ", "Security Level: ", "        Status: ",
    "      Password: ", " Computer Type: ", "     Secondary: ", "       Comment: ",
};

// The single-line fields by index; empty for the others.
constexpr std::string_view SingleField(const TUserRec& u, int index) {
    return PrintFieldText(u, index);
}

// Where SingleField takes field `index` from: the offset of its length byte
// in the record and its capacity, read off SingleField itself with a record
// whose every field is full, so that the fields' places are written once.
std::pair<std::size_t, std::size_t> SingleFieldPlace(int index) {
    TUserRec full;
    std::memset(&full, 0xFF, sizeof full);
    const std::string_view value = SingleField(full, index);
    const auto* const base = reinterpret_cast<const char*>(&full);
    return {static_cast<std::size_t>(value.data() - base) - 1, value.size()};
}

// The longest prefix: a label and the envelope's four tabs.
constexpr std::size_t kLongestPrefix =
    std::max_element(kFieldLabels.begin(), kFieldLabels.end(),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size() +
    4;
static_assert(kLongestPrefix <= kValueRun);

ShortText MakeShortText(std::string_view text) {
    ShortText t;
    t.size = std::min(text.size(), kValueRun);
    std::copy_n(text.begin(), t.size, t.bytes.begin());
    return t;
}

// No text field holds more than this many characters.
constexpr std::size_t kLongestValue = 30;
static_assert(sizeof(TUserRec::Company.text) <= kLongestValue &&
              sizeof(TUserRec::From.text) <= kLongestValue &&
              sizeof(TUserRec::Comment[0].text) <= kLongestValue && kLongestValue <= kValueRun);
// The most one step adds besides five times its prefix: five lines of a
// field (Comment: 5 x 30 characters, each an LF at worst and so two bytes,
// and the CR LF), or the city line (city, state, ZIP, country, doubled at
// worst, their separators and the three line ends and the form feed), or
// the status (at most 11 digits and sign).
constexpr std::size_t kStepBound = 5 * (2 * kLongestValue + 2);
static_assert(kStepBound >= 2 * (30 + 15 + 10 + 25) + 4 + 7);

// The bytes of a text in CAPTURED.TXT: each LF stored as CR LF.
std::string FileText(std::string_view text) {
    std::string stored;
    for (const char ch : text) {
        if (ch == '\n') stored += '\r';
        stored += ch;
    }
    return stored;
}

} // namespace

OutputPlan MakePlan(const DEFS& d, const OutputOptions& opt) {
    OutputPlan plan;
    const std::string_view tabs = opt.envelopes ? "\t\t\t\t" : "";
    if (opt.envelopes) {
        for (const auto& line : d.ReturnAddress) {
            plan.head += FileText(ReturnAddressText(line));
            plan.head += "\r\n";
        }
        plan.head += "\r\n\r\n\r\n\r\n\r\n";
    }
    plan.head_size = plan.head.size();
    plan.head.append(kValueRun, '\0');
    bool addressee = false;
    for (int index = 0; index < 30; ++index) {
        if (!IsYes(d.PrintFlags[index]) || index >= kPrintableFields) continue;
        const std::string label(opt.labels ? kFieldLabels[index] : "");
        OutputPlan::Step step{OutputPlan::Kind::Single, index,
                              MakeShortText(label + std::string(tabs))};
        if (opt.envelopes && index <= kCountry) {
            // The envelope field set: one block of addressee lines; the city
            // line never carries a label.
            plan.addressee_prefix[index] = index < kCity ? step.prefix : MakeShortText(tabs);
            plan.bound += plan.addressee_prefix[index].size;
            if (addressee) continue;
            addressee = true;
            // Five lines and the city line, each LF doubled at worst, their
            // line ends, and the blank lines and form feed after them.
            plan.bound += kStepBound + 2 * kCityLineSize + 2 + 5;
            plan.steps.push_back({OutputPlan::Kind::Addressee, index, {}});
            continue;
        }
        switch (index) {
        case kStatus: step = {OutputPlan::Kind::Status, index, MakeShortText(label + ' ')}; break;
        case kSecondary: step.kind = OutputPlan::Kind::Secondary; break;
        case kComment: step.kind = OutputPlan::Kind::Comment; break;
        default: break;
        }
        if (step.kind == OutputPlan::Kind::Single)
            std::tie(step.field, step.capacity) = SingleFieldPlace(index);
        plan.bound += 5 * step.prefix.size + kStepBound;
        plan.steps.push_back(std::move(step));
    }
    plan.tail = MakeShortText(opt.envelopes ? "" : "\r\n\r\n");
    plan.bound += plan.head_size + plan.tail.size;
    return plan;
}

namespace {

char* Put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

char* Put(char* out, const ShortText& text) {
    std::memcpy(out, text.bytes.data(), kValueRun);
    return out + text.size;
}

// `size` bytes of `text` copied in whole runs: text has room for the last
// one after its end.
char* PutRuns(char* out, const char* text, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kValueRun)
        std::memcpy(out + at, text + at, kValueRun);
    return out + size;
}

// A bit for each of the kValueRun bytes at text that is c, the first
// byte's lowest.
uint32_t RunBytes(const uint8_t* text, uint8_t c) {
    static_assert(kValueRun == 32);
    return bytes_equal<16>(text, c) | bytes_equal<16>(text + 16, c) << 16;
}

// The rest of a value from its first NUL or LF on: a NUL ends it, an LF (a
// damaged record) is stored as CR LF, as every other LF.
char* PutRest(char* out, const uint8_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length && text[i] != 0; ++i) {
        if (text[i] == '\n') *out++ = '\r';
        *out++ = static_cast<char>(text[i]);
    }
    return out;
}

// A text field's value as the listing shows it (see shown_text), in
// CAPTURED.TXT's bytes. `field` is its length byte, `capacity` how many
// characters follow it. The value is found and copied a word at a time.
char* PutField(char* out, const uint8_t* field, std::size_t capacity) {
    const std::size_t length = field[0] < capacity ? field[0] : capacity;
    const uint8_t* const text = field + 1;
    std::memcpy(out, text, kValueRun);
    const auto stop = static_cast<std::size_t>(
        std::countr_zero(RunBytes(text, 0) | RunBytes(text, '\n') | uint64_t{1} << length));
    if (stop == length) return out + length;
    return PutRest(out + stop, text + stop, length - stop);
}

template <std::size_t N> char* PutText(char* out, const PStr<N>& field) {
    return PutField(out, &field.len, N - 1);
}

char* PutLineEnd(char* out) {
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// An addressee line, already cut at its NUL, in CAPTURED.TXT's bytes: copied
// in whole runs, each looked over for an LF (the line may be read so, see
// kAddresseeRun).
char* PutAddresseeLine(char* out, std::string_view line) {
    const auto* const text = reinterpret_cast<const uint8_t*>(line.data());
    const std::size_t length = line.size();
    std::size_t at = 0;
    do {
        std::memcpy(out + at, text + at, kValueRun);
        uint64_t feeds = RunBytes(text + at, '\n');
        if (length - at < kValueRun) feeds &= (uint64_t{1} << (length - at)) - 1;
        if (feeds != 0) {
            const std::size_t stop = at + static_cast<std::size_t>(std::countr_zero(feeds));
            return PutRest(out + stop, text + stop, length - stop);
        }
        at += kValueRun;
    } while (at < length);
    return out + length;
}

template <std::size_t N> char* PutLine(char* out, const ShortText& prefix, const PStr<N>& field) {
    return PutLineEnd(PutText(Put(out, prefix), field));
}

} // namespace

char* RecordText(const TUserRec& u, const OutputPlan& plan, char* out) {
    const auto* const record = reinterpret_cast<const uint8_t*>(&u);
    out = PutRuns(out, plan.head.data(), plan.head_size);
    for (const OutputPlan::Step& step : plan.steps) {
        switch (step.kind) {
        case OutputPlan::Kind::Single:
            out = PutField(Put(out, step.prefix), record + step.field, step.capacity);
            out = PutLineEnd(out);
            break;
        case OutputPlan::Kind::Addressee: {
            AddresseeBlock block;
            MakeAddresseeBlock(u, block);
            for (int i = 0; i < block.count; ++i) {
                const AddresseeLine& line = block.lines[static_cast<std::size_t>(i)];
                out = PutAddresseeLine(Put(out, plan.addressee_prefix[line.field]), line.text);
                out = PutLineEnd(out);
            }
            out = Put(out, "\r\n\r\n\f");
            break;
        }
        case OutputPlan::Kind::Status:
            out = Put(out, step.prefix);
            out = std::to_chars(out, out + 16, u.Status.get()).ptr;
            out = PutLineEnd(out);
            break;
        case OutputPlan::Kind::Secondary:
            for (const auto& entry : u.Secondary)
                out = PutLine(out, step.prefix, entry);
            break;
        case OutputPlan::Kind::Comment:
            for (const auto& entry : u.Comment)
                out = PutLine(out, step.prefix, entry);
            break;
        }
    }
    return Put(out, plan.tail);
}
