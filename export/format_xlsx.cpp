// A workbook of one sheet: a bold, frozen header row with an autofilter, then
// a row per record, every value a text cell (ZIPs and phone numbers keep
// their leading zeros; nothing becomes a formula) but the security level, a
// number. libxlsxwriter writes it in its constant-memory mode, each row
// streamed to its temporary files as it is made; it writes only to named
// files, so the workbook and those files are made in the platform's private
// scratch directory, reached by descriptor, and the workbook is then copied
// to the output. The library does not check the writes to its temporary
// files: one that went past the file size limit is learnt of from the
// platform, and the run fails instead of handing on a cut sheet.
#include "document.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>
#include <xlsxwriter.h>

namespace {

// Excel's widths are in characters of its default font.
constexpr double kWidestColumn = 60;
constexpr double kColumnRoom = 2;
constexpr std::size_t kCopyBlock = 1 << 20;
// Excel's limit on a sheet name, and the characters it refuses in one.
constexpr std::size_t kSheetNameLength = 31;
constexpr std::string_view kSheetNameRefused = "[]:*?/\\";

std::size_t Characters(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A security level that is a whole number, as a number.
bool WholeNumber(std::string_view text, double& value) {
    if (text.empty() || text.size() > 10) return false;
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = static_cast<double>(n);
    return true;
}

// A line break in a cell is a line feed: CR LF and a CR alone become one.
void LineFeeds(std::string& value) {
    if (value.find('\r') == std::string::npos) return;
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\r') {
            out += value[i];
        } else {
            out += '\n';
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        }
    }
    value = std::move(out);
}

class XlsxWriter : public FormatWriter {
  public:
    explicit XlsxWriter(const ExportLayout& layout)
        : fields_(layout.fields), input_name_(layout.input_name), widths_(fields_.size(), 0) {}

    ~XlsxWriter() override {
        // A workbook not closed is freed without writing it: after a failure
        // its sheet may be missing, and closing it would crash the library.
        if (book_ != nullptr) lxw_workbook_free(book_);
        if (scratch_) out_scratch_remove();
    }

    void Begin(std::string& out) override {
        (void)out;
        if (out_scratch_make(path_, sizeof path_, dir_, sizeof dir_) != 0) {
            Fail(errno);
            return;
        }
        scratch_ = true;
        if (const char* passed = out_scratch_passed_tmpdir())
            std::fprintf(stderr,
                         "kembrilo-export: TMPDIR %s may be changed by other users; the "
                         "workbook is made in %s instead\n",
                         passed, out_scratch_place());
        lxw_workbook_options book_options{};
        book_options.constant_memory = LXW_TRUE;
        book_options.tmpdir = dir_;
        book_options.use_zip64 = LXW_TRUE;
        errno = 0;
        book_ = workbook_new_opt(path_, &book_options);
        if (book_ != nullptr) sheet_ = workbook_add_worksheet(book_, SheetName().c_str());
        if (sheet_ != nullptr) {
            header_ = workbook_add_format(book_);
            text_ = workbook_add_format(book_);
            wrapped_ = workbook_add_format(book_);
        }
        if (sheet_ == nullptr || header_ == nullptr || text_ == nullptr || wrapped_ == nullptr) {
            Fail(errno != 0 ? errno : ENOMEM); // a temporary file it could not make, or memory
            return;
        }
        format_set_bold(header_);
        format_set_num_format(text_, "@");
        format_set_num_format(wrapped_, "@");
        format_set_text_wrap(wrapped_);
        worksheet_freeze_panes(sheet_, 1, 0);
        for (std::size_t c = 0; c < fields_.size(); ++c) {
            const std::string_view name = ExportFieldName(fields_[c]);
            widths_[c] = static_cast<double>(name.size());
            Check(worksheet_write_string(sheet_, 0, Column(c), std::string(name).c_str(), header_));
        }
    }

    char* Record(char* p, const TUserRec& u) override {
        if (failed_ != 0) return p;
        if (++row_ >= LXW_ROW_MAX) { // a sheet's last row
            too_many_rows_ = true;
            Fail(EFBIG);
            return p;
        }
        for (std::size_t c = 0; c < fields_.size(); ++c) {
            const int field = fields_[c];
            value_.clear();
            AppendExportValue(u, field, ExportEncoding::Utf8, value_);
            if (value_.empty()) {
                // A blank cell that stays text when a value is typed in, and
                // keeps the row of a record without any value.
                Check(worksheet_write_blank(sheet_, row_, Column(c), text_));
                continue;
            }
            LineFeeds(value_);
            widths_[c] = std::max(widths_[c], static_cast<double>(Characters(value_)));
            double number;
            if (field == print_field::kSecLevel && WholeNumber(value_, number)) {
                Check(worksheet_write_number(sheet_, row_, Column(c), number, nullptr));
            } else {
                lxw_format* format = value_.find('\n') != std::string::npos ? wrapped_ : text_;
                Check(worksheet_write_string(sheet_, row_, Column(c), value_.c_str(), format));
            }
        }
        return p;
    }

    // The workbook is made at the first call; every call hands on the next
    // piece of its file.
    bool End(std::string& out) override {
        if (failed_ == 0 && book_ != nullptr) Close();
        if (failed_ != 0) {
            errno = failed_;
            return false;
        }
        block_.resize(kCopyBlock);
        const long got = out_scratch_read(block_.data(), block_.size());
        if (got < 0) {
            Fail(errno);
            return false;
        }
        out.append(block_.data(), static_cast<std::size_t>(got));
        done_ = got == 0;
        return true;
    }

    bool Unfinished() const override { return failed_ == 0 && !done_; }
    // Every failure of the workbook is one of its scratch directory: the
    // output is written only once the workbook is complete.
    WriterFailure Failure() const override {
        if (failed_ == 0) return {};
        if (too_many_rows_)
            return {kStatusWrite, "a sheet holds at most " + std::to_string(LXW_ROW_MAX - 1) +
                                      " records; this list has more"};
        return {failed_ == ENOMEM ? kStatusNoMemory : kStatusWrite,
                std::string("cannot make the workbook in a scratch directory under ") +
                    out_scratch_place() + ": " + std::strerror(failed_)};
    }

  private:
    static lxw_col_t Column(std::size_t c) { return static_cast<lxw_col_t>(c); }

    void Fail(int why) {
        if (failed_ == 0) failed_ = why != 0 ? why : EIO;
    }
    void Check(lxw_error status) {
        if (status != LXW_NO_ERROR) Fail(status == LXW_ERROR_MEMORY_MALLOC_FAILED ? ENOMEM : EIO);
    }

    void Close() {
        const auto columns = static_cast<lxw_col_t>(fields_.size());
        if (columns > 0) Check(worksheet_autofilter(sheet_, 0, 0, row_, columns - 1));
        for (std::size_t c = 0; c < widths_.size(); ++c)
            Check(worksheet_set_column(sheet_, Column(c), Column(c),
                                       std::min(kWidestColumn, widths_[c] + kColumnRoom), text_));
        if (failed_ != 0) return;
        lxw_workbook* book = book_;
        book_ = nullptr; // workbook_close frees it, whatever it returns
        errno = 0;
        const lxw_error status = workbook_close(book);
        if (status != LXW_NO_ERROR)
            Fail(status == LXW_ERROR_MEMORY_MALLOC_FAILED ? ENOMEM : errno);
        else if (out_size_limit_reached())
            Fail(EFBIG); // a temporary file of the library was cut at the limit
    }

    // The input's name without its directory and extension, as Excel allows
    // a sheet to be named.
    std::string SheetName() const {
        std::string name = input_name_;
        if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
            name.erase(0, slash + 1);
        if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
            name.erase(dot);
        for (char& c : name)
            if (kSheetNameRefused.find(c) != std::string_view::npos ||
                static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
                c = '_';
        while (!name.empty() && name.front() == '\'')
            name.erase(0, 1);
        if (name.size() > kSheetNameLength) name.resize(kSheetNameLength);
        while (!name.empty() && name.back() == '\'')
            name.pop_back();
        return name.empty() ? "Users" : name;
    }

    const std::vector<int> fields_;
    const std::string input_name_;
    bool scratch_ = false;
    bool too_many_rows_ = false;
    char path_[64] = ""; // the scratch file and its directory, as /proc paths
    char dir_[64] = "";
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_format* header_ = nullptr;
    lxw_format* text_ = nullptr;
    lxw_format* wrapped_ = nullptr;
    lxw_row_t row_ = 0;
    std::vector<double> widths_;
    std::string value_;
    int failed_ = 0; // errno of the first failure
    std::vector<char> block_;
    bool done_ = false;
};

} // namespace

std::unique_ptr<FormatWriter> MakeXlsxWriter(const ExportLayout& layout) {
    return std::make_unique<XlsxWriter>(layout);
}
