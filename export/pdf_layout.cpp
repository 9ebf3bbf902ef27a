// Pango lays out each block in a layout of its own thread and font map; what
// it produces is turned into plain glyph positions with the cairo font of each
// run, which the drawing thread shows on the one PDF surface. cairo's fonts may
// be shared between threads; Pango's objects never are.
#include "pdf_layout.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <condition_variable>
#include <mutex>
#include <pango/pangocairo.h>
#include <system_error>
#include <thread>

namespace {

// Layouts are measured in Pango units of a point.
constexpr double kUnit = PANGO_SCALE;
// A line too wide is set smaller in steps of this much; a block too tall, in
// steps of kSizeStep.
constexpr double kSizeGrain = 0.1;
constexpr double kSizeStep = 0.5;
// A block too tall brings its lines closer in steps of kSpacingStep of the
// font's line height, down to kTightestSpacing of it.
constexpr double kSpacingStep = 0.05;
constexpr double kTightestSpacing = 0.85;
// The most pages waiting or laid out per formatting thread.
constexpr std::size_t kPagesPerFormatter = 8;
// The width of the stroke of a mark, in points.
constexpr double kMarkWidth = 0.5;
// The most repeated paragraphs a document holds as forms, and the room a
// form leaves around its lines for the glyphs' ink, in points.
constexpr std::size_t kMaxForms = 256;
constexpr double kFormMargin = 24;

// The most paragraphs a formatting thread keeps laid out.
constexpr std::size_t kKeptParagraphs = 64;

struct GlyphRun {
    cairo_scaled_font_t* font; // a reference of its own
    std::size_t first, count;
    int sheet = 0; // the page of its PdfPage, from 0
};

void ReleaseFonts(std::vector<GlyphRun>& runs) {
    for (const GlyphRun& run : runs)
        cairo_scaled_font_destroy(run.font);
    runs.clear();
}

// A Pango layout's glyphs, line by line, in the layout's own coordinates
// (points); each run holds a reference to its font.
struct LaidText {
    struct Line {
        double top, height; // its logical extents
        std::size_t first_run, end_run;
    };
    std::vector<cairo_glyph_t> glyphs;
    std::vector<GlyphRun> runs;
    std::vector<Line> lines;
    bool font_failed = false; // a run's font could not be made: text is missing

    LaidText() = default;
    LaidText(const LaidText&) = delete;
    LaidText& operator=(const LaidText&) = delete;
    ~LaidText() { ReleaseFonts(runs); }
    double Height(std::size_t first, std::size_t end) const {
        return first >= end ? 0 : lines[end - 1].top + lines[end - 1].height - lines[first].top;
    }
};

// A paragraph that repeats, laid out whole on one page: the drawing shows it
// from one copy in the document (a form) wherever it stands.
struct RepeatedText {
    std::shared_ptr<const LaidText> text;
    double dx, dy;
    int sheet;
};

// What a PdfPage became: its glyphs, runs in the order of their pages, the
// repeated paragraphs, and the marks of its first page.
struct LaidPage {
    std::vector<cairo_glyph_t> glyphs;
    std::vector<GlyphRun> runs;
    bool font_failed = false; // a run's font could not be made: text is missing
    std::vector<RepeatedText> repeated;
    std::vector<PdfMark> marks;
    int sheets = 1;
};

void ReleaseRuns(LaidPage& laid) {
    ReleaseFonts(laid.runs);
    laid.glyphs.clear();
    laid.repeated.clear();
    laid.marks.clear();
    laid.sheets = 1;
}

void Collect(PangoLayout* layout, LaidText& text) {
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    const PangoLayoutLine* line = nullptr;
    do {
        if (pango_layout_iter_get_line_readonly(it) != line) {
            line = pango_layout_iter_get_line_readonly(it);
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            text.lines.push_back(
                {logical.y / kUnit, logical.height / kUnit, text.runs.size(), text.runs.size()});
        }
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
        if (run == nullptr) continue; // the end of a line
        PangoRectangle extents;
        pango_layout_iter_get_run_extents(it, nullptr, &extents);
        const double x = extents.x / kUnit;
        const double baseline = pango_layout_iter_get_baseline(it) / kUnit;
        cairo_scaled_font_t* font =
            pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
        if (font == nullptr || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) {
            text.font_failed = true;
            continue;
        }
        text.runs.push_back({cairo_scaled_font_reference(font), text.glyphs.size(), 0});
        int advance = 0;
        const PangoGlyphString* glyphs = run->glyphs;
        for (int g = 0; g < glyphs->num_glyphs; ++g) {
            const PangoGlyphInfo& info = glyphs->glyphs[g];
            // Every font has the ASCII letters: one shown as unknown is a
            // font that failed to load, and the text would be missing.
            const guint character = info.glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
            if ((info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0 && character >= 0x20 &&
                character < 0x7F)
                text.font_failed = true;
            if (info.glyph != PANGO_GLYPH_EMPTY && (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0)
                text.glyphs.push_back({info.glyph, x + (advance + info.geometry.x_offset) / kUnit,
                                       baseline + info.geometry.y_offset / kUnit});
            advance += info.geometry.width;
        }
        text.runs.back().count = text.glyphs.size() - text.runs.back().first;
        text.lines.back().end_run = text.runs.size();
    } while (pango_layout_iter_next_run(it));
    pango_layout_iter_free(it);
}

// Puts the lines [first, end) of `text` on page `sheet`, moved by dx and dy.
void Place(const LaidText& text, std::size_t first, std::size_t end, double dx, double dy,
           int sheet, LaidPage& laid) {
    laid.font_failed = laid.font_failed || text.font_failed;
    if (first >= end) return;
    for (std::size_t r = text.lines[first].first_run; r < text.lines[end - 1].end_run; ++r) {
        const GlyphRun& run = text.runs[r];
        if (laid.runs.empty() || laid.runs.back().font != run.font ||
            laid.runs.back().sheet != sheet)
            laid.runs.push_back(
                {cairo_scaled_font_reference(run.font), laid.glyphs.size(), 0, sheet});
        for (std::size_t g = run.first; g < run.first + run.count; ++g)
            laid.glyphs.push_back(
                {text.glyphs[g].index, text.glyphs[g].x + dx, text.glyphs[g].y + dy});
        laid.runs.back().count = laid.glyphs.size() - laid.runs.back().first;
    }
}

// One thread's Pango: its own font map, context and layout. Points are the
// unit (72 dots per inch) and neither a metric nor a glyph's position is
// rounded to a pixel grid, so the sizes on paper are the sizes asked for.
class Typesetter {
  public:
    explicit Typesetter(const std::string& font) {
        map_ = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map_), 72.0);
        context_ = pango_font_map_create_context(map_);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        // Glyphs where the font's advances put them, not rounded to whole
        // points: the spacing reads evenly, and the PDF's text needs no
        // correction after each glyph.
        pango_context_set_round_glyph_positions(context_, FALSE);
        layout_ = pango_layout_new(context_);
        measure_ = pango_layout_new(context_);
        flow_ = pango_layout_new(context_);
        pango_layout_set_wrap(flow_, PANGO_WRAP_WORD_CHAR);
        description_ = pango_font_description_from_string(font.c_str());
        features_ = pango_attr_list_new();
        // Ligatures off: every character stays a glyph of its own, which is
        // what a reader of the PDF's text finds.
        pango_attr_list_insert(features_, pango_attr_font_features_new("liga=0, clig=0"));
        pango_layout_set_attributes(measure_, features_);
        usable_ = FontLoads();
    }
    ~Typesetter() {
        pango_attr_list_unref(features_);
        pango_font_description_free(description_);
        g_object_unref(flow_);
        g_object_unref(measure_);
        g_object_unref(layout_);
        g_object_unref(context_);
        g_object_unref(map_);
    }
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

    void LayPage(const PdfPage& page, LaidPage& laid) {
        laid.font_failed = !usable_;
        if (!usable_) return;
        for (const PdfBlock& block : page.blocks)
            LayBlock(block, laid);
        laid.marks = page.marks;
        LayFlow(page.flow, laid);
    }

  private:
    // Whether the font can be drawn: Pango gives a font with a cairo font of
    // good status that has the letters. Without file descriptors to spare,
    // fontconfig may find no fonts at all, or none that cairo can open.
    bool FontLoads() {
        PangoFont* font = pango_font_map_load_font(map_, context_, description_);
        if (font == nullptr) return false;
        cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
        PangoCoverage* coverage = pango_font_get_coverage(font, pango_language_get_default());
        const bool usable =
            scaled != nullptr && cairo_scaled_font_status(scaled) == CAIRO_STATUS_SUCCESS &&
            coverage != nullptr && pango_coverage_get(coverage, 'A') == PANGO_COVERAGE_EXACT;
        if (coverage != nullptr) g_object_unref(coverage);
        g_object_unref(font);
        return usable;
    }

    // Sets `text` in the flow's layout at `size`, wrapped to `width` when it
    // is not negative.
    void SetFlow(std::string_view text, double size, double width) {
        pango_font_description_set_size(description_, static_cast<int>(size * kUnit));
        pango_layout_set_font_description(flow_, description_);
        pango_layout_set_attributes(flow_, features_);
        pango_layout_set_width(flow_, width < 0 ? -1 : static_cast<int>(width * kUnit));
        pango_layout_set_text(flow_, text.data(), static_cast<int>(text.size()));
    }

    // A paragraph's lines at the flow's size and width: from the kept ones
    // when it repeats, else laid out now (and good until the next call).
    std::shared_ptr<const LaidText> Paragraph(const PdfParagraph& paragraph, double size,
                                              double width) {
        if (size != kept_size_ || width != kept_width_) {
            kept_.clear();
            kept_size_ = size;
            kept_width_ = width;
        }
        if (paragraph.repeats) {
            const auto found = kept_.find(paragraph.text);
            if (found != kept_.end()) return found->second;
            if (kept_.size() >= kKeptParagraphs) kept_.clear();
        }
        auto text = std::make_shared<LaidText>();
        SetFlow(paragraph.text, size, width);
        Collect(flow_, *text);
        if (paragraph.repeats) kept_.emplace(paragraph.text, text);
        return text;
    }

    // The number of page `sheet` (from 0), centred in `box`.
    void LayNumber(const PdfRect& box, double size, int sheet, LaidPage& laid) {
        SetFlow(std::to_string(sheet + 1), size, -1);
        PangoRectangle logical;
        pango_layout_get_extents(flow_, nullptr, &logical);
        LaidText number;
        Collect(flow_, number);
        Place(number, 0, number.lines.size(),
              box.x + (box.width - logical.width / kUnit) / 2 - logical.x / kUnit,
              box.y + (box.height - logical.height / kUnit) / 2 - logical.y / kUnit, sheet, laid);
    }

    // How many of the `left` lines from `first` go on the page with `room`
    // points to spare: those that fit, but never one line alone on either
    // side of a break when the paragraph has more (the first line at the
    // foot, the last at the head of a page), nor none on a page that is
    // still empty.
    static std::size_t LinesHere(const LaidText& text, std::size_t first, double room,
                                 bool page_empty) {
        const std::size_t end = text.lines.size();
        std::size_t fit = 0;
        while (first + fit < end && text.Height(first, first + fit + 1) <= room)
            ++fit;
        if (first + fit == end) return fit;
        std::size_t take = fit;
        // The last line alone at the head of the next page: one more goes
        // with it, or the whole paragraph when two would then be left here.
        if (end - first - take == 1) take = take > 2 ? take - 1 : 0;
        if (first == 0 && take == 1) take = 0; // the first line alone at the foot
        // A page too short for the rules takes what fits, at least a line.
        return take == 0 && page_empty ? std::max<std::size_t>(fit, 1) : take;
    }

    void LayFlow(const PdfFlow& flow, LaidPage& laid) {
        int sheet = 0;
        PdfRect area = flow.first;
        double y = area.y;
        bool page_empty = true;
        for (const PdfParagraph& paragraph : flow.paragraphs) {
            const std::shared_ptr<const LaidText> laid_text =
                Paragraph(paragraph, flow.font_size, area.width);
            const LaidText& text = *laid_text;
            if (text.lines.empty()) continue;
            // The blank lines before it are kept, but not at the head of a
            // page the text has run on to.
            if (!page_empty || sheet == 0) y += paragraph.space_before * text.lines[0].height;
            for (std::size_t first = 0; first < text.lines.size();) {
                const std::size_t take =
                    LinesHere(text, first, area.y + area.height - y, page_empty);
                laid.font_failed = laid.font_failed || text.font_failed;
                if (paragraph.repeats && take == text.lines.size())
                    laid.repeated.push_back({laid_text, area.x, y - text.lines[0].top, sheet});
                else
                    Place(text, first, first + take, area.x, y - text.lines[first].top, sheet,
                          laid);
                y += text.Height(first, first + take);
                page_empty = page_empty && take == 0;
                first += take;
                if (first == text.lines.size()) break;
                ++sheet;
                laid.sheets = sheet + 1;
                area = flow.later;
                y = area.y;
                page_empty = true;
                LayNumber(flow.number, flow.font_size, sheet, laid);
            }
        }
    }

    // A line as it is set: its text and its size in points.
    struct SetLine {
        std::string text;
        double size;
    };

    // The width of one line at `size`, in points.
    double Width(std::string_view text, double size) {
        pango_font_description_set_size(description_, static_cast<int>(size * kUnit));
        pango_layout_set_font_description(measure_, description_);
        pango_layout_set_text(measure_, text.data(), static_cast<int>(text.size()));
        PangoRectangle logical;
        pango_layout_get_extents(measure_, nullptr, &logical);
        return logical.width / kUnit;
    }

    // Shrink: the largest size up to `size`, in steps of kSizeGrain, at which
    // `text` fits `width`, but never below kSmallestSize.
    double ShrunkSize(std::string_view text, double size, double width) {
        const double natural = Width(text, size);
        if (natural <= width) return size;
        double fitting = std::floor(size * width / natural / kSizeGrain) * kSizeGrain;
        // Widths grow with the size in proportion (no hinting), so this is at
        // most a step or two.
        while (fitting > kSmallestSize && Width(text, fitting) > width)
            fitting -= kSizeGrain;
        return std::max(kSmallestSize, fitting);
    }

    // Shorten: the text with its bytes [begin, end) cut to as many
    // characters as fit `width` at the smallest size, followed by an
    // ellipsis; the rest of the text stays whole. When not even the ellipsis
    // alone fits, that is the text (and it wraps).
    std::string Shortened(std::string_view text, std::size_t begin, std::size_t end, double width) {
        const auto candidate = [&](std::size_t keep_end) {
            std::string_view kept = text.substr(begin, keep_end - begin);
            kept = kept.substr(0, kept.find_last_not_of(' ') + 1);
            std::string out(text.substr(0, begin));
            out += kept;
            out += "\u2026";
            out += text.substr(end);
            return out;
        };
        std::vector<std::size_t> ends; // the character boundaries inside the part
        for (std::size_t i = begin + 1; i < end; ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
        std::size_t lo = 0, hi = ends.size(); // how many boundaries fit, by halves
        while (lo < hi) {
            const std::size_t mid = (lo + hi + 1) / 2;
            if (Width(candidate(ends[mid - 1]), kSmallestSize) <= width)
                lo = mid;
            else
                hi = mid - 1;
        }
        return candidate(lo == 0 ? begin : ends[lo - 1]);
    }

    // One line fitted to `width` from `size` on: shrunk; at the smallest size
    // without its optional head; then shortened where it may be.
    SetLine FitLine(const PdfLine& line, double size, double width) {
        std::string_view text = line.text;
        std::size_t begin = std::min(line.cut_begin, text.size());
        std::size_t end = std::min(line.cut_end, text.size());
        double fitting = ShrunkSize(text, size, width);
        if (fitting > kSmallestSize || Width(text, fitting) <= width)
            return {std::string(text), fitting};
        if (line.optional_head > 0 && line.optional_head < text.size()) {
            const std::size_t head = line.optional_head;
            text.remove_prefix(head);
            begin = begin > head ? begin - head : 0;
            end = end > head ? end - head : 0;
            fitting = ShrunkSize(text, size, width);
            if (fitting > kSmallestSize || Width(text, fitting) <= width)
                return {std::string(text), fitting};
        }
        if (begin >= end) return {std::string(text), kSmallestSize};
        return {Shortened(text, begin, end, width), kSmallestSize};
    }

    // Sets the lines, one paragraph each at its own size, wrapped at `width`
    // when it is not negative (only a line nothing may be cut from is still
    // wider then), `spacing` apart (a factor of the font's line height; 0 the
    // font's own). Returns the height they take, in points.
    double SetLines(const std::vector<SetLine>& lines, double width, double spacing) {
        std::string text;
        PangoAttrList* attributes = pango_attr_list_copy(features_);
        for (const SetLine& line : lines) {
            // Each line's size covers its line end too, which Pango measures.
            PangoAttribute* a = pango_attr_size_new(static_cast<int>(line.size * kUnit));
            a->start_index = static_cast<guint>(text.size());
            text += line.text;
            if (&line != &lines.back()) text += '\n';
            a->end_index = static_cast<guint>(text.size());
            pango_attr_list_insert(attributes, a);
        }
        pango_layout_set_font_description(layout_, description_);
        pango_layout_set_attributes(layout_, attributes);
        pango_attr_list_unref(attributes);
        pango_layout_set_width(layout_, width < 0 ? -1 : static_cast<int>(width * kUnit));
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_line_spacing(layout_, static_cast<float>(spacing));
        pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        return logical.height / kUnit;
    }

    // Shrink and shorten, for a whole block: its lines set at `size` as they
    // are, and only those wider than `width` fitted one by one, then set
    // again. Returns the block's height.
    double FitLines(const std::vector<const PdfLine*>& kept, double size, double width,
                    double spacing, std::vector<SetLine>& set) {
        set.clear();
        for (const PdfLine* line : kept)
            set.push_back({line->text, size});
        const double height = SetLines(set, -1, spacing);
        // Unwrapped, each line is one layout line, whose width tells.
        const bool measured = pango_layout_get_line_count(layout_) == static_cast<int>(set.size());
        bool refitted = false;
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (measured) {
                PangoRectangle logical;
                pango_layout_line_get_extents(
                    pango_layout_get_line_readonly(layout_, static_cast<int>(i)), nullptr,
                    &logical);
                if (logical.width / kUnit <= width) continue;
            }
            set[i] = FitLine(*kept[i], size, width);
            refitted = true;
        }
        return refitted ? SetLines(set, width, spacing) : height;
    }

    // Drop lines: one step towards a shorter block. The least needed line
    // goes first (the highest drop rank), then the whole block is set
    // smaller, then its lines closer together. False when no step is left:
    // every line then is one the post needs, and the block stays whole.
    static bool Shorter(std::vector<const PdfLine*>& kept, double& size, double& spacing) {
        const auto least = std::max_element(
            kept.begin(), kept.end(), [](auto* a, auto* b) { return a->drop_rank < b->drop_rank; });
        if (least != kept.end() && (*least)->drop_rank > 0) {
            kept.erase(least);
            return true;
        }
        if (size > kSmallestSize) {
            size = std::max(kSmallestSize, size - kSizeStep);
            return true;
        }
        if (spacing == 0 || spacing > kTightestSpacing + 1e-9) {
            spacing = (spacing == 0 ? 1.0 : spacing) - kSpacingStep;
            return true;
        }
        return false;
    }

    // Glyphs: the set layout as glyph positions of the cairo fonts, its top
    // left corner at the box's (in the middle of its height when centred).
    void AddGlyphs(const PdfBlock& block, LaidPage& laid) {
        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        const double x0 = block.box.x - logical.x / kUnit;
        double y0 = block.box.y - logical.y / kUnit;
        if (block.centred) y0 += (block.box.height - logical.height / kUnit) / 2;

        LaidText glyphs;
        Collect(layout_, glyphs);
        Place(glyphs, 0, glyphs.lines.size(), x0, y0, 0, laid);
    }

    // A block into its box: every kept line fitted at the block's size, then
    // made shorter a step at a time until it fits or no step is left, then
    // its glyphs.
    void LayBlock(const PdfBlock& block, LaidPage& laid) {
        std::vector<const PdfLine*> kept;
        for (const PdfLine& line : block.lines)
            kept.push_back(&line);
        if (kept.empty()) return;
        double size = block.font_size, spacing = 0;
        std::vector<SetLine> set;
        while (FitLines(kept, size, block.box.width, spacing, set) > block.box.height &&
               Shorter(kept, size, spacing)) {
        }
        AddGlyphs(block, laid);
    }

    PangoFontMap* map_;
    PangoContext* context_;
    PangoLayout* layout_;
    PangoLayout* measure_;
    PangoLayout* flow_;
    std::map<std::string, std::shared_ptr<const LaidText>, std::less<>> kept_;
    double kept_size_ = 0, kept_width_ = 0;
    PangoFontDescription* description_;
    PangoAttrList* features_;
    bool usable_ = false;
};

} // namespace

struct PdfDocument::State {
    double width, height;
    std::string font, title;
    DocumentWrite write;
    int write_errno = 0;
    bool font_failed = false; // a page was drawn without some of its text
    bool no_thread = false;   // Pango could not have started its threads
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    cairo_status_t drawing = CAIRO_STATUS_SUCCESS; // the context's status at its end

    // The pages go round a ring: queued, taken by a formatter, laid out,
    // drawn; `queued`, `taken` and `drawn` count them.
    struct Slot {
        PdfPage page;
        LaidPage laid;
        bool ready = false;
    };
    std::vector<Slot> ring;
    std::size_t queued = 0, taken = 0, drawn = 0;
    bool stop = false;
    std::mutex mutex;
    std::condition_variable work, done;
    std::vector<std::thread> formatters;
    std::unique_ptr<Typesetter> own; // when no other thread formats

    // The repeated paragraphs drawn as forms, by the laid text each shows,
    // which the form keeps alive so that its address is no other's.
    struct Form {
        std::shared_ptr<const LaidText> text;
        cairo_pattern_t* pattern;
    };
    std::map<const LaidText*, Form> forms;
    std::vector<cairo_glyph_t> moved; // ShowText's copy of a run

    static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length) {
        auto* s = static_cast<State*>(closure);
        if (s->write_errno != 0) return CAIRO_STATUS_WRITE_ERROR;
        if (!s->write(std::string_view(reinterpret_cast<const char*>(data), length))) {
            s->write_errno = errno != 0 ? errno : EIO;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }

    void Format() {
        Typesetter typesetter(font);
        for (;;) {
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work.wait(lock, [&] { return stop || taken < queued; });
                if (taken == queued) return; // stopped, and nothing left
                slot = &ring[taken++ % ring.size()];
            }
            typesetter.LayPage(slot->page, slot->laid);
            {
                std::lock_guard<std::mutex> lock(mutex);
                slot->ready = true;
            }
            done.notify_all();
        }
    }

    bool Good() const {
        return cairo_status(cr) == CAIRO_STATUS_SUCCESS && write_errno == 0 && !font_failed;
    }

    void Draw(LaidPage& laid) {
        font_failed = font_failed || laid.font_failed;
        std::size_t run = 0;
        for (int sheet = 0; sheet < laid.sheets; ++sheet) {
            if (sheet == 0 && !laid.marks.empty()) {
                cairo_set_line_width(cr, kMarkWidth);
                for (const PdfMark& mark : laid.marks) {
                    cairo_move_to(cr, mark.x0, mark.y);
                    cairo_line_to(cr, mark.x1, mark.y);
                }
                cairo_stroke(cr);
            }
            for (; run < laid.runs.size() && laid.runs[run].sheet == sheet; ++run) {
                cairo_set_scaled_font(cr, laid.runs[run].font);
                cairo_show_glyphs(cr, laid.glyphs.data() + laid.runs[run].first,
                                  static_cast<int>(laid.runs[run].count));
            }
            for (const RepeatedText& repeated : laid.repeated)
                if (repeated.sheet == sheet) DrawRepeated(repeated);
            cairo_show_page(cr);
        }
        ReleaseRuns(laid);
    }

    // Glyphs at their own positions moved by dx and dy.
    static void ShowText(cairo_t* target, const LaidText& text, double dx, double dy,
                         std::vector<cairo_glyph_t>& moved) {
        for (const GlyphRun& run : text.runs) {
            moved.assign(text.glyphs.begin() + static_cast<long>(run.first),
                         text.glyphs.begin() + static_cast<long>(run.first + run.count));
            for (cairo_glyph_t& g : moved) {
                g.x += dx;
                g.y += dy;
            }
            cairo_set_scaled_font(target, run.font);
            cairo_show_glyphs(target, moved.data(), static_cast<int>(moved.size()));
        }
    }

    // A repeated paragraph: drawn once into a form that the document holds
    // one copy of, then shown from it; while the forms are too many, drawn
    // glyph by glyph.
    void DrawRepeated(const RepeatedText& repeated) {
        auto found = forms.find(repeated.text.get());
        if (found == forms.end() && forms.size() < kMaxForms) {
            const LaidText& text = *repeated.text;
            const cairo_rectangle_t extents = {-kFormMargin, text.lines.front().top - kFormMargin,
                                               width + 2 * kFormMargin,
                                               text.Height(0, text.lines.size()) + 2 * kFormMargin};
            cairo_surface_t* recording =
                cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
            cairo_t* form_cr = cairo_create(recording);
            cairo_set_source_rgb(form_cr, 0, 0, 0);
            ShowText(form_cr, text, 0, 0, moved);
            const bool drawn = cairo_status(form_cr) == CAIRO_STATUS_SUCCESS;
            cairo_destroy(form_cr);
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(recording);
            cairo_surface_destroy(recording);
            // A form cairo could not make (no memory) is not kept: the
            // paragraph is drawn glyph by glyph instead, and nothing is lost.
            if (drawn && cairo_pattern_status(pattern) == CAIRO_STATUS_SUCCESS)
                found = forms.emplace(repeated.text.get(), Form{repeated.text, pattern}).first;
            else
                cairo_pattern_destroy(pattern);
        }
        if (found == forms.end()) {
            ShowText(cr, *repeated.text, repeated.dx, repeated.dy, moved);
            return;
        }
        cairo_save(cr);
        cairo_translate(cr, repeated.dx, repeated.dy);
        cairo_set_source(cr, found->second.pattern);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    // Draws the oldest page once it is laid out.
    void DrawNext() {
        Slot& slot = ring[drawn % ring.size()];
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return slot.ready; });
        }
        Draw(slot.laid);
        std::lock_guard<std::mutex> lock(mutex);
        slot.ready = false;
        ++drawn;
    }
};

PdfDocument::PdfDocument(double width, double height, std::string font, std::string title,
                         DocumentWrite write)
    : state_(std::make_unique<State>()) {
    state_->width = width;
    state_->height = height;
    state_->font = std::move(font);
    state_->title = std::move(title);
    state_->write = std::move(write);
}

PdfDocument::~PdfDocument() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = true;
    }
    s.work.notify_all();
    for (std::thread& t : s.formatters)
        t.join();
    for (State::Slot& slot : s.ring)
        ReleaseRuns(slot.laid);
    for (auto& [text, form] : s.forms)
        cairo_pattern_destroy(form.pattern);
    if (s.cr != nullptr) cairo_destroy(s.cr);
    if (s.surface != nullptr) cairo_surface_destroy(s.surface);
}

bool PdfDocument::Open() {
    State& s = *state_;
    s.surface = cairo_pdf_surface_create_for_stream(&State::Write, &s, s.width, s.height);
    s.cr = cairo_create(s.surface);
    if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS || !s.Good()) return false;
    // Pango starts threads of its own, and GLib ends the process when one
    // cannot be made: that is foreseen here, as the memory it is.
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        s.no_thread = true;
        return false;
    }
    cairo_pdf_surface_set_metadata(s.surface, CAIRO_PDF_METADATA_TITLE, s.title.c_str());
    cairo_pdf_surface_set_metadata(s.surface, CAIRO_PDF_METADATA_CREATOR, "kembrilo-export");
    cairo_set_source_rgb(s.cr, 0, 0, 0);

    // The drawing keeps one core; the others lay out pages. Under a limit on
    // the address space, the stacks and heaps of those threads and of the
    // threads their Pango starts would use it up: this thread lays them out.
    const auto formatters =
        address_space_limited()
            ? 0u
            : static_cast<unsigned>(processors_formatters(FormatWork::PdfPages));
    s.ring.resize(std::max<std::size_t>(2, kPagesPerFormatter * formatters));
    try {
        for (unsigned i = 0; i < formatters; ++i)
            s.formatters.emplace_back([&s] { s.Format(); });
    } catch (const std::system_error&) {
        // No more threads to be had: fewer lay out, or this one alone.
    }
    if (s.formatters.empty()) s.own = std::make_unique<Typesetter>(s.font);
    return true;
}

bool PdfDocument::AddPage(PdfPage&& page) {
    State& s = *state_;
    if (s.own != nullptr) {
        State::Slot& slot = s.ring.front();
        s.own->LayPage(page, slot.laid);
        s.Draw(slot.laid);
        return s.Good();
    }
    while (s.queued - s.drawn >= s.ring.size())
        s.DrawNext();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        State::Slot& slot = s.ring[s.queued % s.ring.size()];
        slot.page = std::move(page);
        ++s.queued;
    }
    s.work.notify_one();
    // Whatever is laid out already is drawn now, in order.
    for (;;) {
        State::Slot* slot;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.drawn == s.queued) break;
            slot = &s.ring[s.drawn % s.ring.size()];
            if (!slot->ready) break;
        }
        s.Draw(slot->laid);
        std::lock_guard<std::mutex> lock(s.mutex);
        slot->ready = false;
        ++s.drawn;
    }
    return s.Good();
}

bool PdfDocument::Finish() {
    State& s = *state_;
    while (s.drawn < s.queued)
        s.DrawNext();
    s.drawing = cairo_status(s.cr);
    cairo_destroy(s.cr);
    s.cr = nullptr;
    cairo_surface_finish(s.surface);
    const bool good = cairo_surface_status(s.surface) == CAIRO_STATUS_SUCCESS &&
                      s.drawing == CAIRO_STATUS_SUCCESS && s.write_errno == 0 && !s.font_failed;
    if (s.write_errno != 0) errno = s.write_errno;
    return good;
}

WriterFailure PdfDocument::Failure() const {
    const State& s = *state_;
    if (s.write_errno != 0) return {};
    cairo_status_t status =
        s.surface != nullptr ? cairo_surface_status(s.surface) : CAIRO_STATUS_NO_MEMORY;
    if (status == CAIRO_STATUS_SUCCESS) status = s.cr != nullptr ? cairo_status(s.cr) : s.drawing;
    if (s.no_thread || status == CAIRO_STATUS_NO_MEMORY) return {kStatusNoMemory, "out of memory"};
    if (s.font_failed)
        return {kStatusWrite, "cannot make the PDF: the font \"" + s.font +
                                  "\" could not be loaded (too few file descriptors or memory)"};
    if (status != CAIRO_STATUS_SUCCESS)
        return {kStatusWrite,
                std::string("cannot make the PDF: ") + cairo_status_to_string(status)};
    return {};
}

std::string PageText(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (const char ch : cp437) {
        char utf8[3];
        out.append(utf8, static_cast<std::size_t>(
                             Cp437ToUtf8(static_cast<uint8_t>(ch), utf8, Cp437Controls::AsGlyphs)));
    }
    return out;
}

std::vector<std::string> ReturnAddressLines(const ExportLayout& layout) {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < layout.return_address.size(); ++i)
        if (!layout.return_address[i].empty()) lines = i + 1;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < lines; ++i)
        texts.push_back(PageText(layout.return_address[i]));
    return texts;
}

void ReportLeftOut(long left_out) {
    if (left_out > 0)
        std::fprintf(stderr,
                     "kembrilo-export: %ld records without a complete address left out "
                     "(--include-incomplete prints them)\n",
                     left_out);
}

bool PdfAddressWriter::Blank() {
    if (!good_ || taken_ > 0) return false;
    ReportLeftOut(left_out_);
    return true;
}

bool PdfAddressWriter::Close(std::string& out) {
    good_ = good_ && pdf_->Finish();
    bytes_.DrainAll(out);
    ReportLeftOut(left_out_);
    if (!good_ && errno == 0) errno = ENOMEM;
    return good_;
}
