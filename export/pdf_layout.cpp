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
#include <condition_variable>
#include <mutex>
#include <pango/pangocairo.h>
#include <system_error>
#include <thread>

namespace {

// Layouts are measured in Pango units of a point.
constexpr double kUnit = PANGO_SCALE;
// A line is set smaller in steps of this much.
constexpr double kSizeStep = 0.5;
// The most pages waiting or laid out per formatting thread.
constexpr std::size_t kPagesPerFormatter = 8;
constexpr unsigned kMaxFormatters = 8;

struct GlyphRun {
    cairo_scaled_font_t* font; // a reference of its own
    std::size_t first, count;
};

struct LaidPage {
    std::vector<cairo_glyph_t> glyphs;
    std::vector<GlyphRun> runs;
    bool font_failed = false; // a run's font could not be made: text is missing
};

void ReleaseRuns(LaidPage& laid) {
    for (const GlyphRun& run : laid.runs)
        cairo_scaled_font_destroy(run.font);
    laid.runs.clear();
    laid.glyphs.clear();
}

// One thread's Pango: its own font map, context and layout. Points are the
// unit (72 dots per inch) and no metric is rounded to a pixel grid, so the
// sizes on paper are the sizes asked for.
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
        layout_ = pango_layout_new(context_);
        measure_ = pango_layout_new(context_);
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

    // Sets `text` (the kept lines, one paragraph each) at `size`, the lines
    // in `line_sizes` (0: the block's size) at their own, cut to `width`
    // when it is not negative.
    void Set(const std::string& text, double size, const std::vector<double>& line_sizes,
             const std::vector<std::size_t>& starts, double width) {
        pango_font_description_set_size(description_, static_cast<int>(size * kUnit));
        pango_layout_set_font_description(layout_, description_);
        PangoAttrList* attributes = pango_attr_list_copy(features_);
        for (std::size_t i = 0; i < line_sizes.size(); ++i) {
            if (line_sizes[i] <= 0) continue;
            PangoAttribute* a = pango_attr_size_new(static_cast<int>(line_sizes[i] * kUnit));
            a->start_index = static_cast<guint>(starts[i]);
            a->end_index = static_cast<guint>(starts[i + 1]);
            pango_attr_list_insert(attributes, a);
        }
        pango_layout_set_attributes(layout_, attributes);
        pango_attr_list_unref(attributes);
        pango_layout_set_width(layout_, width < 0 ? -1 : static_cast<int>(width * kUnit));
        pango_layout_set_ellipsize(layout_, width < 0 ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
        pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    }

    // The width of one line at `size`, in points.
    double Width(std::string_view text, double size) {
        pango_font_description_set_size(description_, static_cast<int>(size * kUnit));
        pango_layout_set_font_description(measure_, description_);
        pango_layout_set_text(measure_, text.data(), static_cast<int>(text.size()));
        PangoRectangle logical;
        pango_layout_get_extents(measure_, nullptr, &logical);
        return logical.width / kUnit;
    }

    // A line that must keep its tail and does not fit at the smallest size:
    // as many characters before the tail as fit, an ellipsis, the tail.
    void CutBeforeTail(PdfLine& line, double width) {
        const std::size_t tail_at = line.text.size() - line.keep_tail;
        const std::string_view tail = std::string_view(line.text).substr(tail_at);
        if (Width(std::string("\u2026") += tail, kSmallestSize) > width) return; // cut at the end
        std::vector<std::size_t> ends; // the character boundaries of the head
        for (std::size_t i = 1; i <= tail_at; ++i)
            if (i == tail_at || (static_cast<unsigned char>(line.text[i]) & 0xC0) != 0x80)
                ends.push_back(i);
        const auto candidate = [&](std::size_t n) {
            return line.text.substr(0, n) + "\u2026" + std::string(tail);
        };
        std::size_t lo = 0, hi = ends.size(); // the most head characters that fit, by halves
        while (lo < hi) {
            const std::size_t mid = (lo + hi + 1) / 2;
            if (Width(candidate(ends[mid - 1]), kSmallestSize) <= width)
                lo = mid;
            else
                hi = mid - 1;
        }
        line.text = candidate(lo == 0 ? 0 : ends[lo - 1]);
        line.keep_tail = 0;
    }

    void LayBlock(const PdfBlock& block, LaidPage& laid) {
        std::vector<const PdfLine*> kept;
        std::vector<PdfLine> cut; // lines cut before their tails, never reallocated
        cut.reserve(block.lines.size());
        for (const PdfLine& line : block.lines)
            kept.push_back(&line);
        double size = block.font_size;
        std::string text;
        std::vector<std::size_t> starts;
        std::vector<double> line_sizes;
        for (;;) {
            text.clear();
            starts.clear();
            for (const PdfLine* line : kept) {
                if (!starts.empty()) text += '\n';
                starts.push_back(text.size());
                text += line->text;
            }
            starts.push_back(text.size());
            line_sizes.assign(kept.size(), 0);
            // Each line at its natural width first; a line wider than the box
            // is set as much smaller as it needs, but not below the smallest
            // size; what still does not fit is cut.
            Set(text, size, line_sizes, starts, -1);
            bool shrunk = false, recut = false;
            for (int i = 0; i < pango_layout_get_line_count(layout_) &&
                            static_cast<std::size_t>(i) < kept.size();
                 ++i) {
                PangoRectangle logical;
                pango_layout_line_get_extents(pango_layout_get_line_readonly(layout_, i), nullptr,
                                              &logical);
                const double natural = logical.width / kUnit;
                if (natural <= block.box.width) continue;
                double fitting = size * block.box.width / natural;
                const PdfLine& line = *kept[static_cast<std::size_t>(i)];
                if (fitting < kSmallestSize && line.keep_tail > 0 &&
                    line.keep_tail < line.text.size() && cut.size() < cut.capacity()) {
                    cut.push_back(line);
                    CutBeforeTail(cut.back(), block.box.width);
                    kept[static_cast<std::size_t>(i)] = &cut.back();
                    recut = true;
                }
                fitting = std::max(kSmallestSize, std::floor(fitting / 0.1) * 0.1);
                line_sizes[static_cast<std::size_t>(i)] = fitting;
                shrunk = true;
            }
            if (recut) continue; // again with the cut lines
            if (shrunk) Set(text, size, line_sizes, starts, block.box.width);
            PangoRectangle logical;
            pango_layout_get_extents(layout_, nullptr, &logical);
            const double height = logical.height / kUnit;
            if (height <= block.box.height || kept.empty()) break;
            // Too many lines: the least needed one goes first, then the whole
            // block is set smaller, then lines go from the end.
            auto least = std::max_element(kept.begin(), kept.end(), [](auto* a, auto* b) {
                return a->drop_rank < b->drop_rank;
            });
            if ((*least)->drop_rank > 0) {
                kept.erase(least);
            } else if (size > kSmallestSize) {
                size = std::max(kSmallestSize, size - kSizeStep);
            } else {
                kept.pop_back();
            }
        }
        if (kept.empty()) return;

        PangoRectangle logical;
        pango_layout_get_extents(layout_, nullptr, &logical);
        const double x0 = block.box.x - logical.x / kUnit;
        double y0 = block.box.y - logical.y / kUnit;
        if (block.centred) y0 += (block.box.height - logical.height / kUnit) / 2;

        PangoLayoutIter* it = pango_layout_get_iter(layout_);
        do {
            PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
            if (run == nullptr) continue; // the end of a line
            PangoRectangle extents;
            pango_layout_iter_get_run_extents(it, nullptr, &extents);
            const double x = x0 + extents.x / kUnit;
            const double baseline = y0 + pango_layout_iter_get_baseline(it) / kUnit;
            cairo_scaled_font_t* font =
                pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
            if (font == nullptr || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) {
                laid.font_failed = true;
                continue;
            }
            if (laid.runs.empty() || laid.runs.back().font != font)
                laid.runs.push_back({cairo_scaled_font_reference(font), laid.glyphs.size(), 0});
            int advance = 0;
            const PangoGlyphString* glyphs = run->glyphs;
            for (int g = 0; g < glyphs->num_glyphs; ++g) {
                const PangoGlyphInfo& info = glyphs->glyphs[g];
                // Every font has the ASCII letters: one shown as unknown is a
                // font that failed to load, and the text would be missing.
                const guint character = info.glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
                if ((info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0 && character >= 0x20 &&
                    character < 0x7F)
                    laid.font_failed = true;
                if (info.glyph != PANGO_GLYPH_EMPTY && (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0)
                    laid.glyphs.push_back({info.glyph,
                                           x + (advance + info.geometry.x_offset) / kUnit,
                                           baseline + info.geometry.y_offset / kUnit});
                advance += info.geometry.width;
            }
            laid.runs.back().count = laid.glyphs.size() - laid.runs.back().first;
        } while (pango_layout_iter_next_run(it));
        pango_layout_iter_free(it);
    }

    PangoFontMap* map_;
    PangoContext* context_;
    PangoLayout* layout_;
    PangoLayout* measure_;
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
        for (const GlyphRun& run : laid.runs) {
            cairo_set_scaled_font(cr, run.font);
            cairo_show_glyphs(cr, laid.glyphs.data() + run.first, static_cast<int>(run.count));
        }
        ReleaseRuns(laid);
        cairo_show_page(cr);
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
    const auto cores = static_cast<unsigned>(processors_available());
    const unsigned formatters =
        address_space_limited() ? 0u : std::min(cores > 1 ? cores - 1 : 0u, kMaxFormatters);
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
        const char32_t u = Cp437ToUnicode(static_cast<uint8_t>(ch));
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

void AddresseePdfLines(const TUserRec& u, std::vector<PdfLine>& lines) {
    AddresseeBlock block;
    MakeAddresseeBlock(u, block);
    lines.clear();
    for (int i = 0; i < block.count; ++i) {
        const AddresseeLine& line = block.lines[static_cast<std::size_t>(i)];
        const int rank = line.field == print_field::kTitle     ? 2
                         : line.field == print_field::kCompany ? 1
                                                               : 0;
        std::size_t tail = 0;
        if (line.field == print_field::kCity) {
            // Everything after the city: its comma, the state, the ZIP.
            const std::string city = PageText(shown_text(u.City));
            tail = city.empty() ? 0 : PageText(line.text).size() - city.size();
        }
        lines.push_back({PageText(line.text), rank, tail});
    }
}

void ReportLeftOut(long left_out) {
    if (left_out > 0)
        std::fprintf(stderr,
                     "kembrilo-export: %ld records without a complete address left out "
                     "(--include-incomplete prints them)\n",
                     left_out);
}

bool PdfAddressWriter::Close(std::string& out) {
    good_ = good_ && pdf_->Finish();
    bytes_.DrainAll(out);
    ReportLeftOut(left_out_);
    if (!good_ && errno == 0) errno = ENOMEM;
    return good_;
}
