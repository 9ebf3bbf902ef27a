// Form letters for window envelopes: one letter a record, its first page
// with the return address and the addressee block where the envelope's
// window shows them, the template's text below and on as many pages as it
// takes, the later pages numbered.
#include "document.h"

#include "address_block.h"
#include "letter_template.h"
#include "sheets.h"

namespace {

// The size of the letter's text and of the addressee block before it has
// to shrink, in points.
constexpr double kTextSize = 11;

class LetterWriter : public PdfAddressWriter {
  public:
    explicit LetterWriter(const ExportLayout& layout)
        : PdfAddressWriter(layout.pages), paper_(PaperOf(layout)),
          letter_(layout.letter != nullptr ? layout.letter
                                           : std::make_shared<const LetterTemplate>()),
          date_(LongDate(clock_time_of_day())) {
        const LetterPaper& p = paper_;
        const auto points = [&p](const PaperRect& r) {
            return PdfRect{p.Points(r.left), p.Points(r.top), p.Points(r.width),
                           p.Points(r.height)};
        };
        addressee_box_ = points(p.addressee);
        sender_.box = points(p.sender);
        sender_.font_size = p.sender_size;
        sender_.centred = p.one_line_sender;
        if (pages_.return_address) {
            // On one line the lines that are not empty, set apart by a
            // middle dot.
            std::string line;
            for (std::string& text : ReturnAddressLines(layout)) {
                if (!p.one_line_sender) {
                    sender_.lines.push_back({std::move(text)});
                } else if (text.find_first_not_of(' ') != std::string::npos) {
                    if (!line.empty()) line += " \u00B7 ";
                    line += text;
                }
            }
            // Never shortened: too long for one line, it takes two.
            if (!line.empty()) sender_.lines.push_back(WholeLine(line));
        }
        for (const double fold : p.folds)
            marks_.push_back({p.Points(p.mark_left), p.Points(p.mark_right), p.Points(fold)});
        if (p.punch > 0)
            marks_.push_back({p.Points(p.mark_left), p.Points(p.mark_right), p.Points(p.punch)});
        const double left = p.Points(p.text_left);
        const double width = p.Points(p.width - p.text_left - p.text_right);
        const double bottom = p.Points(p.height - p.bottom);
        flow_.first = {left, p.Points(p.text_top), width, bottom - p.Points(p.text_top)};
        flow_.later = {left, p.Points(p.later_top), width, bottom - p.Points(p.later_top)};
        flow_.number = {left, bottom, width, p.Points(p.bottom) / 2};
        flow_.font_size = kTextSize;
    }

    void Begin(std::string&) override {
        Open(paper_.Points(paper_.width), paper_.Points(paper_.height),
             "Letters " + std::string(paper_.description));
    }

    char* Record(char* p, const TUserRec& u) override {
        if (!Takes(u)) return p;
        PdfPage page;
        if (!sender_.lines.empty()) page.blocks.push_back(sender_);
        page.blocks.push_back(AddresseePdfBlock(u, *pages_.home, addressee_box_, kTextSize,
                                                paper_.addressee_centred));
        page.marks = marks_;
        page.flow = flow_;
        for (const LetterParagraph& paragraph : letter_->paragraphs) {
            PdfParagraph laid;
            ExpandLetterParagraph(paragraph, u, date_, laid.text);
            laid.space_before = paragraph.blank_lines_before;
            laid.repeats = !TakesValues(paragraph);
            page.flow.paragraphs.push_back(std::move(laid));
        }
        AddPage(std::move(page));
        return bytes_.Drain(p);
    }

    bool End(std::string& out) override { return Close(out); }
    std::string_view Media() const override { return paper_.media; }

  private:
    // The run's paper; the first of the table when the run named none.
    static const LetterPaper& PaperOf(const ExportLayout& layout) {
        const LetterPaper* paper = FindLetterPaper(layout.pages.paper);
        return paper != nullptr ? *paper : kLetterPapers.front();
    }

    const LetterPaper& paper_;
    std::shared_ptr<const LetterTemplate> letter_;
    const std::string date_;
    PdfRect addressee_box_{};
    PdfBlock sender_;
    std::vector<PdfMark> marks_;
    PdfFlow flow_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeLetterWriter(const ExportLayout& layout) {
    return std::make_unique<LetterWriter>(layout);
}
