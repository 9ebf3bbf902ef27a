// A workbook of one sheet: a bold, frozen header row with an autofilter, then
// a row per record, every value a text cell (ZIPs and phone numbers keep
// their leading zeros; nothing becomes a formula) but the security level, a
// number. libxlsxwriter writes it in its constant-memory mode, each row
// streamed to its temporary files as it is made; it writes only to a named
// file, so the workbook is made in a private scratch directory and then
// copied to the output.
#include "document.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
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

class XlsxDocument : public DocumentFormat {
  public:
    XlsxDocument(const DocumentOptions& options, DocumentWrite write)
        : options_(options), write_(std::move(write)), widths_(options.layout.fields.size(), 0) {}

    ~XlsxDocument() override {
        if (book_ != nullptr) workbook_close(book_); // only after a failure
        if (path_[0] != '\0') out_scratch_remove(path_);
    }

    int Begin(std::string& error) override {
        if (out_scratch_make("export.xlsx", path_, sizeof path_) != 0) {
            error = std::string("cannot make a scratch directory for the workbook: ") +
                    std::strerror(errno);
            return kStatusWrite;
        }
        dir_.assign(path_, std::strrchr(path_, '/'));
        lxw_workbook_options book_options{};
        book_options.constant_memory = LXW_TRUE;
        book_options.tmpdir = dir_.data();
        book_options.use_zip64 = LXW_TRUE;
        book_ = workbook_new_opt(path_, &book_options);
        if (book_ == nullptr) {
            error = "cannot start the workbook";
            return kStatusNoMemory;
        }
        sheet_ = workbook_add_worksheet(book_, SheetName().c_str());
        header_ = workbook_add_format(book_);
        text_ = workbook_add_format(book_);
        wrapped_ = workbook_add_format(book_);
        if (sheet_ == nullptr || header_ == nullptr || text_ == nullptr || wrapped_ == nullptr) {
            error = "cannot start the workbook";
            return kStatusNoMemory;
        }
        format_set_bold(header_);
        format_set_num_format(text_, "@");
        format_set_num_format(wrapped_, "@");
        format_set_text_wrap(wrapped_);
        worksheet_freeze_panes(sheet_, 1, 0);
        for (std::size_t c = 0; c < options_.layout.fields.size(); ++c) {
            const std::string_view name = ExportFieldName(options_.layout.fields[c]);
            widths_[c] = static_cast<double>(name.size());
            if (worksheet_write_string(sheet_, 0, Column(c), std::string(name).c_str(), header_) !=
                LXW_NO_ERROR)
                return Failed(error);
        }
        return kStatusOk;
    }

    int Record(const TUserRec& u, std::string& error) override {
        ++row_;
        if (row_ >= LXW_ROW_MAX) {
            error = "a worksheet holds at most 1048575 records";
            return kStatusWrite;
        }
        for (std::size_t c = 0; c < options_.layout.fields.size(); ++c) {
            const int field = options_.layout.fields[c];
            value_.clear();
            AppendExportValue(u, field, ExportEncoding::Utf8, value_);
            if (value_.empty()) {
                // A blank cell that stays text when a value is typed in, and
                // keeps the row of a record without any value.
                if (worksheet_write_blank(sheet_, row_, Column(c), text_) != LXW_NO_ERROR)
                    return Failed(error);
                continue;
            }
            LineFeeds(value_);
            widths_[c] = std::max(widths_[c], static_cast<double>(Characters(value_)));
            double number;
            lxw_error status;
            if (field == print_field::kSecLevel && WholeNumber(value_, number)) {
                status = worksheet_write_number(sheet_, row_, Column(c), number, nullptr);
            } else {
                lxw_format* format = value_.find('\n') != std::string::npos ? wrapped_ : text_;
                status = worksheet_write_string(sheet_, row_, Column(c), value_.c_str(), format);
            }
            if (status != LXW_NO_ERROR) return Failed(error);
        }
        return kStatusOk;
    }

    int End(std::string& error) override {
        const auto columns = static_cast<lxw_col_t>(options_.layout.fields.size());
        if (columns > 0) worksheet_autofilter(sheet_, 0, 0, row_, columns - 1);
        for (std::size_t c = 0; c < widths_.size(); ++c)
            worksheet_set_column(sheet_, Column(c), Column(c),
                                 std::min(kWidestColumn, widths_[c] + kColumnRoom), text_);
        lxw_workbook* book = book_;
        book_ = nullptr;
        if (const lxw_error status = workbook_close(book); status != LXW_NO_ERROR) {
            error = std::string("the workbook could not be written: ") + lxw_strerror(status);
            return kStatusWrite;
        }
        return Copy(error);
    }

  private:
    static lxw_col_t Column(std::size_t c) { return static_cast<lxw_col_t>(c); }

    int Failed(std::string& error) {
        error = "the workbook could not be written";
        return kStatusWrite;
    }

    // The input's name without its directory and extension, as Excel allows
    // a sheet to be named.
    std::string SheetName() const {
        std::string name = options_.sheet_name;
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

    int Copy(std::string& error) {
        const int fd = dos_sopen(path_, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
        if (fd < 0) {
            error = std::string("cannot read the finished workbook: ") + std::strerror(errno);
            return kStatusWrite;
        }
        std::vector<char> block(kCopyBlock);
        int status = kStatusOk;
        for (;;) {
            const int got = dos_read(fd, block.data(), static_cast<unsigned>(block.size()));
            if (got < 0) {
                error = std::string("cannot read the finished workbook: ") + std::strerror(errno);
                status = kStatusWrite;
                break;
            }
            if (got == 0) break;
            if (!write_(std::string_view(block.data(), static_cast<std::size_t>(got)))) {
                error = std::string("cannot write the workbook: ") + std::strerror(errno);
                status = kStatusWrite;
                break;
            }
        }
        dos_close(fd);
        return status;
    }

    const DocumentOptions& options_;
    DocumentWrite write_;
    char path_[kPathSize * 4] = "";
    std::string dir_;
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_format* header_ = nullptr;
    lxw_format* text_ = nullptr;
    lxw_format* wrapped_ = nullptr;
    lxw_row_t row_ = 0;
    std::vector<double> widths_;
    std::string value_;
};

} // namespace

std::unique_ptr<DocumentFormat> MakeXlsxDocument(const DocumentOptions& options,
                                                 DocumentWrite write) {
    return std::make_unique<XlsxDocument>(options, std::move(write));
}
