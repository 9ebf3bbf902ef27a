// The text of a record in the print run: what every record of a run prints,
// worked out once from the settings, and the writer of one record's text in
// CAPTURED.TXT's bytes.
#pragma once

#include "kembrilo.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The print options a run goes by.
struct OutputOptions {
    bool labels;       // Print Field Names
    bool printer;      // not Print to File Only
    bool envelopes;    // Print Envelopes
    bool skip_partial; // envelopes without Include Incomplete Envelopes
};

// A value or a constant text is copied in whole runs of this many bytes,
// whatever its length, and the output goes on where it ends: every text
// field of a record has that many bytes of the record after its first
// character, each constant text as many bytes of room after it, and the
// text of a block as many bytes of room after its end.
constexpr std::size_t kValueRun = 32;
static_assert(offsetof(TUserRec, Comment) + sizeof(TUserRec::Comment) + kValueRun <=
              sizeof(TUserRec));
// The addressee lines are read in the same runs.
static_assert(kValueRun == kAddresseeRun);

// A constant text of a line, short enough to be put as one run.
struct ShortText {
    std::array<char, kValueRun> bytes{};
    std::size_t size = 0;
};

// What every record of a run prints, worked out once from the settings: the
// envelope's return-address block, then one step per chosen field with the
// constant text before each of its lines (label and tabs), then the end. The
// texts are CAPTURED.TXT's bytes, each line ended by CR LF.
struct OutputPlan {
    enum class Kind : uint8_t { Single, Addressee, Status, Secondary, Comment };
    struct Step {
        Kind kind;
        int index;
        ShortText prefix;
        std::size_t field = 0;    // Single: the offset of its length byte
        std::size_t capacity = 0; // and of how many characters it holds
    };
    std::string head; // head_size bytes, then a run's room
    std::size_t head_size = 0;
    std::vector<Step> steps;
    // The text before each addressee line of an envelope, by field (the city
    // line's under kCity).
    std::array<ShortText, print_field::kPrintableFields> addressee_prefix;
    ShortText tail;
    std::size_t bound = 0; // the most bytes one record's text can take
};

// The plan of a run by the settings `d` and the options.
OutputPlan MakePlan(const DEFS& d, const OutputOptions& opt);
// Writes the whole text of one record at `out`, which has room for
// plan.bound bytes and a run; returns its end.
char* RecordText(const TUserRec& u, const OutputPlan& plan, char* out);
