// The console on the controlling terminal (ncursesw on /dev/tty).
//
// The 80 x 25 screen sits at the top-left corner of a larger terminal; on a
// smaller one (after a resize) the part that fits is shown. The terminal is
// opened by its own file descriptors, so standard output and standard error
// stay free for the program's messages even when they are redirected.
#include "terminal.h"

#include "backend.h"
#include "cp437.h"
#include "keydecode.h"
#include "pc.h"
#include "signals.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wchar.h>

// ncurses' term.h defines macros named after terminfo capabilities (lines,
// columns, ...) that collide with ordinary names.
#undef lines
#undef columns

namespace {

// A display the program cannot use reports a 40-column mode, which the
// program refuses.
constexpr int kModeRefused = kVideoModeColour40;

constexpr int kEscDelayMs = 25;
// How long to wait for the next byte of a key whose first bytes have come:
// the bytes of one sequence arrive together, so this only covers a slow line.
constexpr int kFollowMs = 10;
// Key codes the console gives to its own define_key sequences; above every
// code ncurses hands out (KEY_MAX and the extended names after it).
constexpr int kPrivateKeyBase = 0x1000;

// DECSCUSR parameters: blinking block and blinking underline, as the PC's
// hardware cursor blinks.
constexpr int kDecscusrBlock = 1;
constexpr int kDecscusrUnderline = 3;

// xterm's "send ESC when Meta modifies a key" (1036) and "when Alt modifies a
// key" (1039), saved (XTSAVE, CSI ? Pm s) and set while the display is open,
// then restored (XTRESTORE, CSI ? Pm r) to what the terminal had. Terminals
// without these private modes ignore the sequences. See "Set Mode" and "Save
// DEC Private Mode Values" in
// https://invisible-island.net/xterm/ctlseqs/ctlseqs.html
constexpr const char* kAltSendsEscOn = "\x1b[?1036;1039s\x1b[?1036;1039h";
constexpr const char* kAltSendsEscRestore = "\x1b[?1036;1039r";

// Lightness of the 16 PC colours (0.30 R + 0.59 G + 0.11 B of the CGA
// palette, 0 to 255), for terminals without colours.
constexpr int kLightness[16] = {0,  19,  100, 119, 51,  70,  101, 170,
                                85, 104, 185, 204, 136, 155, 236, 255};

// PC colour number -> curses colour number (the red and blue bits swap).
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// ncurses' wide-character output converts with the calling thread's locale.
// The console runs its ncurses calls in the user's LC_CTYPE locale and puts
// the program's own locale (the C locale) back afterwards, so that nothing
// outside the console depends on the user's locale.
class LocaleScope {
  public:
    explicit LocaleScope(locale_t locale)
        : previous_(locale != static_cast<locale_t>(0) ? uselocale(locale)
                                                       : static_cast<locale_t>(0)) {}
    ~LocaleScope() {
        if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

  private:
    locale_t previous_;
};

// A terminfo string capability, or "" when the terminal lacks it.
std::string Capability(const char* name) {
    char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

// tputs output into a string (terminfo strings may carry padding marks such
// as "$<2>", which tputs turns into delays or pad bytes).
std::string* tputs_target = nullptr;
int AppendToTarget(int c) {
    tputs_target->push_back(static_cast<char>(c));
    return c;
}
std::string Expanded(const std::string& capability) {
    std::string out;
    if (capability.empty()) return out;
    tputs_target = &out;
    tputs(capability.c_str(), 1, AppendToTarget);
    tputs_target = nullptr;
    return out;
}

// One line on standard error, named after the program, saying why there is
// no display.
void ReportNoDisplay(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::fflush(stderr);
}

// Writes bytes straight to the terminal (after ncurses has flushed its own).
void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

class TerminalConsole final : public Console {
  public:
    int open_display() override;
    void present(const uint8_t* cells, const CursorState& cursor) override;
    uint16_t read_key() override;
    void close_display() override;
    void beep() override;

  private:
    bool start_screen();
    void stop_screen();
    void release_files();
    void prepare_keys();
    void prepare_cursor_shapes();
    void prepare_glyphs();
    void arm_signal_restore();
    uint16_t code_for_key(int key) const;
    short pair_for(short fg, short bg);
    void draw_cell(int row, int col, uint8_t ch, uint8_t attr);
    void draw_all();
    void show_cursor();
    void finish_update();
    void repaint();
    void resume_if_stopped();
    bool follow_size();
    int wait_for_byte();

    bool open_ = false;
    int mode_ = kModeRefused;
    int tty_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    SCREEN* screen_ = nullptr;
    termios saved_mode_{};
    locale_t locale_ = static_cast<locale_t>(0);
    HighBytes high_bytes_ = HighBytes::kMeta; // what the terminal's bytes of 0x80 and above are
    int colours_ = 0;                         // 0: no colours

    std::array<uint8_t, kVideoBytes> drawn_{}; // the image last presented
    bool drawn_valid_ = false;
    CursorState cursor_{};
    int visibility_shown_ = -1; // the last curs_set value
    int shape_shown_ = 0;       // the last DECSCUSR parameter sent, 0 none

    std::array<short, 16 * 8> pairs_{}; // colour pair per fg * 8 + bg, 0 none yet
    short next_pair_ = 1;
    std::array<bool, 256> wide_glyph_{}; // the locale shows the Unicode glyph in one column

    std::vector<std::pair<int, uint16_t>> run_time_keys_;
    std::string shape_block_;
    std::string shape_underline_;
    std::string shape_reset_;
    std::string enter_bytes_; // what takes the terminal back into full-screen mode
};

int TerminalConsole::open_display() {
    if (open_) return mode_;
    mode_ = kModeRefused;

    tty_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ < 0) {
        ReportNoDisplay(std::string("no terminal to show the screen on (/dev/tty: ") +
                        std::strerror(errno) + ")");
        return kModeRefused;
    }
    // Refuse a small terminal before anything is written to it.
    winsize size{};
    if (ioctl(tty_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0 &&
        (size.ws_col < kScreenCols || size.ws_row < kScreenRows)) {
        release_files();
        return kModeRefused;
    }
    if (tcgetattr(tty_, &saved_mode_) != 0) {
        release_files();
        return kModeRefused;
    }

    locale_ = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    // In a multibyte locale the bytes of 0x80 and above are its text; in an
    // 8-bit one they are taken for the eighth-bit meta of a stock xterm.
    high_bytes_ = HighBytes::kMeta;
    if (locale_ != static_cast<locale_t>(0)) {
        LocaleScope in_locale(locale_);
        if (std::strcmp(nl_langinfo_l(CODESET, locale_), "UTF-8") == 0)
            high_bytes_ = HighBytes::kUtf8;
        else if (MB_CUR_MAX > 1)
            high_bytes_ = HighBytes::kLocaleText;
    }
    bool started;
    {
        LocaleScope in_locale(locale_);
        started = start_screen();
    }
    if (!started) {
        release_files();
        return kModeRefused;
    }

    static bool exit_hook = false;
    if (!exit_hook) {
        // An exit() from anywhere still gives the terminal back.
        std::atexit([] { host_console()->close_display(); });
        exit_hook = true;
    }
    open_ = true;
    // A terminal without colours is the 80 x 25 black-and-white mode: the
    // program keeps its attributes there, and LookForAttribute shows them
    // with the video attributes the terminal has.
    mode_ = colours_ > 0 ? kVideoModeColour80 : kVideoModeBw80;
    return mode_;
}

// Pre: the terminal is open as tty_ and the user's locale is in use. Starts
// ncurses on it; false (with ncurses gone again) when it cannot or the
// terminal is too small.
bool TerminalConsole::start_screen() {
    const int out_fd = dup(tty_);
    const int in_fd = dup(tty_);
    const int dup_error = out_fd < 0 || in_fd < 0 ? errno : 0;
    out_ = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    in_ = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
    if (out_ == nullptr || in_ == nullptr) {
        if (out_ == nullptr && out_fd >= 0) close(out_fd);
        if (in_ == nullptr && in_fd >= 0) close(in_fd);
        ReportNoDisplay(std::string("the terminal cannot be started: ") +
                        std::strerror(dup_error != 0 ? dup_error : errno));
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        ReportNoDisplay("the terminal type is not known: TERM is not set");
        return false;
    }
    // The entry is looked up first: setupterm reports a type terminfo does
    // not know without anything else, where a failing newterm would also
    // leave its half-made screen behind.
    // Reading the entry takes a descriptor of its own: out of descriptors
    // (ulimit -n), the fault is the limit, not the terminal type.
    const int spare = dup(tty_);
    if (spare < 0) {
        ReportNoDisplay(std::string("the terminal's description cannot be read: ") +
                        std::strerror(errno));
        return false;
    }
    close(spare);
    int lookup = 0;
    errno = 0;
    if (setupterm(term, tty_, &lookup) != OK) {
        if (errno == EMFILE || errno == ENFILE)
            ReportNoDisplay(std::string("the terminal's description cannot be read: ") +
                            std::strerror(errno));
        else
            ReportNoDisplay(std::string("the terminal type \"") + term +
                            "\" (TERM) has no usable terminfo entry");
        return false;
    }
    del_curterm(cur_term);
    screen_ = newterm(nullptr, out_, in_); // TERM from the environment
    if (screen_ == nullptr) return false;
    set_term(screen_);
    // Nothing has been written yet. A terminal that cannot place the cursor
    // (dumb, a printing terminal) or show 80 x 25 cannot show the screen.
    if (LINES < kScreenRows || COLS < kScreenCols || Capability("cup").empty()) {
        stop_screen();
        return false;
    }
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(kEscDelayMs);
    // Alt keys as ESC and the key. A stock xterm sends Alt-S as the byte
    // 0xF3 (its meta mode), which a UTF-8 locale reads as the letter U+00F3;
    // with its meta mode off (rmm) it drops the Alt altogether. So the meta
    // mode is left as the terminal has it, and the ESC prefix is asked for;
    // a terminal that still sends the eighth bit is understood in an 8-bit
    // locale. (ncurses' meta() is not used: it would send smm.)
    WriteAll(tty_, kAltSendsEscOn);
    enter_bytes_ = Expanded(Capability("smcup")) + Expanded(Capability("smkx")) + kAltSendsEscOn;

    colours_ = 0;
    if (has_colors() && start_color() == OK && COLORS >= 8) colours_ = COLORS;
    pairs_.fill(0);
    next_pair_ = 1;

    prepare_keys();
    prepare_cursor_shapes();
    prepare_glyphs();
    drawn_valid_ = false;
    visibility_shown_ = -1;
    shape_shown_ = 0;
    arm_signal_restore();
    return true;
}

// Pre: the screen is started. Ends ncurses on the terminal.
void TerminalConsole::stop_screen() {
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
}

void TerminalConsole::release_files() {
    if (out_ != nullptr) std::fclose(out_);
    if (in_ != nullptr) std::fclose(in_);
    out_ = nullptr;
    in_ = nullptr;
    if (tty_ >= 0) close(tty_);
    tty_ = -1;
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
    locale_ = static_cast<locale_t>(0);
}

// Maps the extended key names the terminfo entry has (kLFT5 ...) to BIOS
// codes, and defines the sequences it lacks, so that they arrive as one key.
void TerminalConsole::prepare_keys() {
    run_time_keys_.clear();
    for (const ExtendedKey& k : kExtendedKeys) {
        const std::string seq = Capability(k.capability);
        if (seq.empty()) continue;
        const int code = key_defined(seq.c_str());
        if (code > 0) run_time_keys_.emplace_back(code, k.code);
    }
    int next = kPrivateKeyBase;
    for (const DefinedSequence& d : kDefinedSequences) {
        // 0: unknown, so define it; negative: a prefix of longer keys, left
        // alone; a code: already a key, which the tables may not know (an
        // extended name such as the Linux console's kcbt2 for CSI Z).
        const int known = key_defined(d.bytes);
        if (known > 0) {
            if (code_for_key(known) == kUnknownKey) run_time_keys_.emplace_back(known, d.code);
        } else if (known == 0) {
            if (define_key(d.bytes, next) == OK) run_time_keys_.emplace_back(next, d.code);
            ++next;
        }
    }
}

void TerminalConsole::prepare_cursor_shapes() {
    shape_block_.clear();
    shape_underline_.clear();
    shape_reset_.clear();
    const std::string ss = Capability("Ss");
    if (!ss.empty()) {
        shape_block_ = tiparm(ss.c_str(), kDecscusrBlock);
        shape_underline_ = tiparm(ss.c_str(), kDecscusrUnderline);
        shape_reset_ = Capability("Se");
        if (shape_reset_.empty()) shape_reset_ = tiparm(ss.c_str(), 0);
    } else if (TermTakesCursorShape(std::getenv("TERM"))) {
        shape_block_ = "\x1b[" + std::to_string(kDecscusrBlock) + " q";
        shape_underline_ = "\x1b[" + std::to_string(kDecscusrUnderline) + " q";
        shape_reset_ = "\x1b[0 q";
    }
}

// Pre: the user's locale is in use. Each code whose glyph the locale's
// character set has (all of them in UTF-8, some in an 8-bit set such as
// ISO 8859-1, only ASCII in the C locale) is shown by it; the others by
// their stand-ins (Cp437ToNarrow).
void TerminalConsole::prepare_glyphs() {
    for (int c = 0; c < 256; ++c) {
        const wchar_t glyph =
            static_cast<wchar_t>(Cp437ToUnicode(static_cast<uint8_t>(c), Cp437Controls::AsGlyphs));
        char bytes[MB_LEN_MAX];
        mbstate_t state{};
        const bool encodable = wcrtomb(bytes, glyph, &state) != static_cast<std::size_t>(-1);
        // A glyph the terminal would show two columns wide (or not at all)
        // would shift the rest of the row: such codes use the stand-in.
        wide_glyph_[static_cast<std::size_t>(c)] = encodable && wcwidth(glyph) == 1;
    }
}

// The bytes that leave full-screen mode as endwin would, for the signal
// handlers: plain attributes, normal cursor, keypad off, main screen back.
void TerminalConsole::arm_signal_restore() {
    std::string reset = Expanded(Capability("sgr0")) + Expanded(Capability("cnorm")) +
                        Expanded(Capability("rmkx")) + shape_reset_ + kAltSendsEscRestore +
                        Expanded(Capability("rmcup"));
    ArmTerminalRestore(tty_, saved_mode_, reset.data(), reset.size());
}

uint16_t TerminalConsole::code_for_key(int key) const {
    for (const auto& [code, bios] : run_time_keys_) {
        if (code == key) return bios;
    }
    return BiosCodeForCursesKey(key);
}

short TerminalConsole::pair_for(short fg, short bg) {
    short& pair = pairs_[static_cast<std::size_t>(fg * 8 + bg)];
    if (pair != 0) return pair;
    // Pairs are set up as the screen uses them; a terminal with fewer pairs
    // than the screen needs shows the rest in its default colours.
    if (next_pair_ >= COLOR_PAIRS || init_pair(next_pair_, fg, bg) != OK) return 0;
    pair = next_pair_++;
    return pair;
}

void TerminalConsole::draw_cell(int row, int col, uint8_t ch, uint8_t attr) {
    const CellLook look = LookForAttribute(attr, colours_);
    attr_t attrs = A_NORMAL;
    if (look.bold) attrs |= A_BOLD;
    if (look.blink) attrs |= A_BLINK;
    if (look.reverse) attrs |= A_REVERSE;
    if (look.underline) attrs |= A_UNDERLINE;
    if (look.dim) attrs |= A_DIM;
    const short pair = colours_ > 0 ? pair_for(look.fg, look.bg) : 0;

    if (wide_glyph_[ch]) {
        wchar_t text[2] = {static_cast<wchar_t>(Cp437ToUnicode(ch, Cp437Controls::AsGlyphs)),
                           L'\0'};
        cchar_t cell;
        setcchar(&cell, text, attrs, pair, nullptr);
        mvwadd_wch(stdscr, row, col, &cell);
        return;
    }
    const NarrowGlyph glyph = Cp437ToNarrow(ch);
    // A block: a blank in reverse video is a cell of the character's colour.
    if (glyph.solid) attrs ^= A_REVERSE;
    const chtype base = glyph.acs ? NCURSES_ACS(glyph.ch) : static_cast<unsigned char>(glyph.ch);
    mvwaddch(stdscr, row, col, base | attrs | COLOR_PAIR(pair));
}

void TerminalConsole::draw_all() {
    const int rows = LINES < kScreenRows ? LINES : kScreenRows;
    const int cols = COLS < kScreenCols ? COLS : kScreenCols;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const std::size_t i = static_cast<std::size_t>(row * kScreenCols + col) * 2;
            draw_cell(row, col, drawn_[i], drawn_[i + 1]);
        }
    }
}

void TerminalConsole::present(const uint8_t* cells, const CursorState& cursor) {
    if (!open_) return;
    LocaleScope in_locale(locale_);
    resume_if_stopped();
    cursor_ = cursor;
    if (follow_size()) {
        std::copy(cells, cells + kVideoBytes, drawn_.begin());
        drawn_valid_ = true;
        repaint();
        return;
    }
    const int rows = LINES < kScreenRows ? LINES : kScreenRows;
    const int cols = COLS < kScreenCols ? COLS : kScreenCols;
    for (int row = 0; row < kScreenRows; ++row) {
        for (int col = 0; col < kScreenCols; ++col) {
            const std::size_t i = static_cast<std::size_t>(row * kScreenCols + col) * 2;
            if (drawn_valid_ && cells[i] == drawn_[i] && cells[i + 1] == drawn_[i + 1]) continue;
            drawn_[i] = cells[i];
            drawn_[i + 1] = cells[i + 1];
            if (row < rows && col < cols) draw_cell(row, col, cells[i], cells[i + 1]);
        }
    }
    drawn_valid_ = true;
    finish_update();
}

// A resize while no key is read (during a search): ncurses learns of it only
// in its key read, so the size is asked here. True when it changed; ncurses
// then has the new size.
bool TerminalConsole::follow_size() {
    winsize size{};
    if (ioctl(tty_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    if (size.ws_row == LINES && size.ws_col == COLS) return false;
    return resizeterm(size.ws_row, size.ws_col) == OK;
}

// Puts the cursor where and as the program wants it, and sends the update.
void TerminalConsole::finish_update() {
    const bool inside = cursor_.row >= 0 && cursor_.row < LINES && cursor_.row < kScreenRows &&
                        cursor_.col >= 0 && cursor_.col < COLS && cursor_.col < kScreenCols;
    const bool visible = cursor_.visible && inside;
    std::string shape;
    if (visible) {
        // Without the shape sequence the terminal's "very visible" cursor
        // stands in for the block (a block on the Linux console).
        const bool has_shape = !shape_block_.empty();
        const int visibility = cursor_.block && !has_shape ? 2 : 1;
        if (visibility != visibility_shown_ && curs_set(visibility) != ERR)
            visibility_shown_ = visibility;
        const int wanted = cursor_.block ? kDecscusrBlock : kDecscusrUnderline;
        if (has_shape && wanted != shape_shown_) {
            shape = cursor_.block ? shape_block_ : shape_underline_;
            shape_shown_ = wanted;
        }
        leaveok(stdscr, FALSE);
        wmove(stdscr, cursor_.row, cursor_.col);
    } else {
        if (visibility_shown_ != 0 && curs_set(0) != ERR) visibility_shown_ = 0;
        // A hidden cursor need not be carried back after each update.
        leaveok(stdscr, TRUE);
    }
    wnoutrefresh(stdscr);
    doupdate();
    // doupdate has flushed ncurses' output, so the shape goes out after it.
    WriteAll(tty_, shape);
}

void TerminalConsole::repaint() {
    clearok(curscr, TRUE);
    werase(stdscr);
    if (drawn_valid_) draw_all();
    finish_update();
}

// Pre: the user's locale is in use. After a stop the terminal was given back
// (or another program used it): full-screen mode is entered again and the
// whole screen drawn anew from the image last presented.
void TerminalConsole::resume_if_stopped() {
    if (!TakeResumeNotice()) return;
    reset_prog_mode();
    WriteAll(tty_, enter_bytes_);
    // The restore showed the cursor; ncurses and the shape are told again.
    curs_set(1);
    visibility_shown_ = 1;
    shape_shown_ = 0;
    repaint();
}

// Pre: the user's locale is in use. The next key code or byte from ncurses;
// ERR when the terminal has gone. Between keys it waits in poll(2), which
// any signal cuts short (even one installed with SA_RESTART), so that a
// resume or a resize is shown at once.
int TerminalConsole::wait_for_byte() {
    for (;;) {
        resume_if_stopped();
        wtimeout(stdscr, 0);
        const int key = wgetch(stdscr);
        if (key != ERR) return key;
        pollfd input{tty_, POLLIN, 0};
        const int ready = poll(&input, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (input.revents & (POLLERR | POLLNVAL)) != 0) return ERR;
        // Input or a hang-up: the read takes it or finds the end.
        wtimeout(stdscr, -1);
        const int next = wgetch(stdscr);
        if (next != ERR || errno != EINTR) return next;
    }
}

uint16_t TerminalConsole::read_key() {
    if (!open_) return KB_ESC;
    LocaleScope in_locale(locale_);
    for (;;) {
        const int first = wait_for_byte();
        if (first == KEY_RESIZE) {
            repaint();
            continue;
        }
        if (first == ERR) {
            // The terminal has gone (hung up, closed): Esc lets every screen
            // unwind to the exit instead of waiting for a key that cannot come.
            return KB_ESC;
        }
        if (first > 0xFF) return code_for_key(first);

        // A byte: it may begin a key of several bytes (ESC sequences for
        // keys terminfo does not know, Alt as an ESC prefix, UTF-8).
        std::array<uint8_t, 32> bytes{};
        std::size_t count = 0;
        bytes[count++] = static_cast<uint8_t>(first);
        int pending = ERR; // a whole key that came after the bytes
        DecodedKey key;
        for (;;) {
            key = DecodeInput(bytes.data(), count, high_bytes_, count < bytes.size());
            if (key.complete) break;
            wtimeout(stdscr, kFollowMs);
            const int next = wgetch(stdscr);
            if (next >= 0 && next <= 0xFF) {
                bytes[count++] = static_cast<uint8_t>(next);
                continue;
            }
            if (next != ERR) {
                if (count == 1 && bytes[0] == kEscByte && next != KEY_RESIZE) {
                    // ESC prefix before a key ncurses decoded: Alt with that
                    // key, which the PC keyboard has no code for here.
                    return kUnknownKey;
                }
                pending = next;
            }
            key = DecodeInput(bytes.data(), count, high_bytes_, false);
            break;
        }
        // What follows the key goes back, to be read as the next key(s).
        if (pending != ERR) ungetch(pending);
        for (std::size_t i = count; i > key.length; --i)
            ungetch(bytes[i - 1]);
        return key.code;
    }
}

void TerminalConsole::close_display() {
    if (!open_) return;
    open_ = false;
    {
        LocaleScope in_locale(locale_);
        if (shape_shown_ != 0) WriteAll(tty_, shape_reset_);
        WriteAll(tty_, kAltSendsEscRestore);
        curs_set(1);
        stop_screen();
    }
    DisarmTerminalRestore();
    release_files();
}

void TerminalConsole::beep() {
    if (!open_) return;
    ::beep();
}

} // namespace

CellLook LookForAttribute(uint8_t attr, int colours) {
    CellLook look;
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    look.blink = (attr & 0x80) != 0;
    if (colours < 8) {
        // Black and white from the colours' lightness: a background lighter
        // than its text is reverse video; bright text is bold, dark grey
        // dim; coloured text on a light background is underlined, so that
        // it stands out from the black text beside it (red key names on the
        // help line); blue on black is underlined as on the monochrome
        // adapter.
        constexpr int kDarkGrey = 8;
        look.reverse = kLightness[bg] > kLightness[fg];
        look.dim = fg == kDarkGrey;
        if (look.reverse) {
            look.underline = (fg & 0x07) != 0;
        } else {
            look.bold = fg > kDarkGrey;
            look.underline = bg == 0 && (fg & 0x07) == 1;
        }
        return look;
    }
    look.bg = kPcToCurses[bg];
    look.fg = kPcToCurses[fg & 0x07];
    if (fg & 0x08) {
        if (colours >= 16)
            look.fg = static_cast<short>(look.fg + 8);
        else
            look.bold = true;
    }
    return look;
}

bool TermTakesCursorShape(const char* term) {
    if (term == nullptr) return false;
    constexpr const char* kFamilies[] = {"xterm", "tmux",  "screen", "rxvt",  "alacritty",
                                         "foot",  "kitty", "vte",    "gnome", "konsole"};
    for (const char* family : kFamilies) {
        if (std::strncmp(term, family, std::strlen(family)) == 0) return true;
    }
    return false;
}

Console* host_console() {
    static TerminalConsole console;
    return &console;
}
