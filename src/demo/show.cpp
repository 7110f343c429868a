#include "show.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

// Room for the longest label ("client -> relay", "relay -> client").
constexpr size_t LABEL_WIDTH = 16;
constexpr const char *INDENT = "   ";
// The most rows that one JSON line takes.
constexpr size_t JSON_ROWS = 2;

static const char *const RESET = "\033[0m";
static const char *const BOLD = "\033[1m";
static const char *const DIM = "\033[2m";
static const char *const RED = "\033[1;31m";
static const char *const GREEN = "\033[32m";
static const char *const YELLOW = "\033[33m";
static const char *const CYAN = "\033[36m";
static const char *const MAGENTA = "\033[35m";

void transcript_init(transcript *t, bool live) {
    t->live = live;
    bool tty = isatty(1);
    const char *no_colour = getenv("NO_COLOR");
    t->colour = live && tty && !(no_colour && *no_colour);
    t->width = 160;
    winsize ws{};
    if (tty && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 60) t->width = ws.ws_col;
}

static std::string cut_utf8(const std::string &s, size_t keep) {
    while (keep > 0 && keep < s.size() && ((unsigned char)s[keep] & 0xC0) == 0x80) keep--;
    return s.substr(0, keep);
}

// Control bytes would upset the terminal; JSON lines carry none of their own.
static std::string printable(const std::string &text) {
    std::string shown;
    for (char c : text) shown += (unsigned char)c < 0x20 ? '?' : c;
    return shown;
}

std::string abbreviate(const std::string &text, size_t room) {
    std::string shown = printable(text);
    if (shown.size() <= room) return shown;
    std::string tail = " ... (" + std::to_string(text.size()) + " bytes)";
    size_t keep = room > tail.size() + 10 ? room - tail.size() : 10;
    return cut_utf8(shown, keep) + tail;
}

// Strings longer than this are cut in a shortened JSON line.
constexpr size_t STRING_ROOM = 40;

// The text of a tool result's content item repeats its structuredContent, and
// descriptions run long: what matters is the shape and the short values.
static void shorten(nlohmann::ordered_json &j) {
    if (j.is_object()) {
        bool text_item = j.contains("type") && j["type"] == "text";
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (text_item && it.key() == "text" && it->is_string())
                *it = "...";
            else
                shorten(*it);
        }
    } else if (j.is_array()) {
        for (auto &v : j) shorten(v);
    } else if (j.is_string() && j.get_ref<const std::string &>().size() > STRING_ROOM) {
        j = cut_utf8(j.get<std::string>(), STRING_ROOM - 8) + "...";
    }
}

std::string shorten_json(const std::string &text) {
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return text;
    shorten(j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One output line: kept plain, printed (with colour when asked) when live.
static void emit(transcript *t, const std::string &plain, const std::string &coloured) {
    t->kept.push_back(plain);
    if (!t->live) return;
    fputs((t->colour ? coloured : plain).c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static std::string paint(const transcript *t, const char *colour, const std::string &text) {
    return t->colour ? colour + text + RESET : text;
}

void show_step(transcript *t, const std::string &title) {
    emit(t, "", "");
    emit(t, "== " + title, paint(t, BOLD, "== " + title));
}

void show_say(transcript *t, const std::string &text) { emit(t, INDENT + text, INDENT + text); }

void show_line(transcript *t, line_kind kind, const std::string &label, const std::string &text) {
    std::string padded = label;
    if (padded.size() < LABEL_WIDTH) padded.resize(LABEL_WIDTH, ' ');
    size_t room = t->width > LABEL_WIDTH + 4 + 40 ? t->width - LABEL_WIDTH - 4 : 40;
    const char *colour = kind == TO_SERVER ? CYAN : kind == TO_CLIENT ? GREEN : YELLOW;
    if (kind == DIAGNOSTIC) {
        std::string body = abbreviate(text, room);
        emit(t, INDENT + padded + " " + body, INDENT + paint(t, colour, padded) + " " + paint(t, DIM, body));
        return;
    }
    // A JSON line that does not fit in a row is shortened and may take more
    // rows, so that the short values at the end of a tool result (its
    // structuredContent) stay in view. The note gives the length of the line
    // as it crossed.
    std::string body = printable(text.size() <= room ? text : shorten_json(text));
    std::string size_note = body.size() == text.size() ? "" : " (" + std::to_string(text.size()) + " bytes)";
    std::string cut_note = " ... (" + std::to_string(text.size()) + " bytes)";
    for (size_t row = 0; !body.empty(); row++) {
        std::string part;
        if (body.size() + size_note.size() <= room) {
            part = body + size_note;
            body.clear();
        } else if (row + 1 == JSON_ROWS) {
            part = cut_utf8(body, room > cut_note.size() + 10 ? room - cut_note.size() : 10) + cut_note;
            body.clear();
        } else {
            part = cut_utf8(body, room);
            // A row that others follow ends after a comma, where one can be found.
            size_t comma = part.rfind(',');
            if (comma != std::string::npos && comma >= room / 2) part.resize(comma + 1);
            if (part.empty()) part = body.substr(0, 1);
            body.erase(0, part.size());
        }
        std::string head = row == 0 ? padded : std::string(LABEL_WIDTH, ' ');
        emit(t, INDENT + head + " " + part, INDENT + paint(t, colour, head) + " " + part);
    }
}

void show_ok(transcript *t, const std::string &text) {
    emit(t, INDENT + std::string("ok       ") + text, INDENT + paint(t, MAGENTA, "ok       ") + text);
}

void show_fail(transcript *t, const std::string &text) {
    emit(t, INDENT + std::string("MISSING  ") + text, INDENT + paint(t, RED, "MISSING  ") + paint(t, RED, text));
    if (!t->live) fprintf(stderr, "quillmont-demo: MISSING: %s\n", text.c_str());
}

void show_plain(transcript *t, const std::string &text) {
    t->kept.push_back(text);
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void show_final(transcript *t, const std::string &text) {
    if (!t->live) {
        show_plain(t, text);
        return;
    }
    emit(t, "", "");
    emit(t, text, paint(t, GREEN, text));
}

void show_dump(const transcript *t) {
    fputs("quillmont-demo: the session as it went:\n", stderr);
    for (const std::string &line : t->kept) {
        fputs(line.c_str(), stderr);
        fputc('\n', stderr);
    }
}
