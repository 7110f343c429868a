// What the demo prints: the lines that cross the relay, marked by direction,
// the programs' diagnostics, and the narration between the steps. In the
// terse mode of --check nothing is printed as it happens; the whole
// transcript is kept and printed only when an expected outcome is missing.
#pragma once

#include <string>
#include <vector>

enum line_kind {
    TO_SERVER,   // a line the client writes
    TO_CLIENT,   // a line the client reads
    DIAGNOSTIC,  // a line on a program's standard error
};

struct transcript {
    bool live = true;               // print as it happens
    bool colour = false;            // ANSI colours (a terminal only)
    size_t width = 160;             // longer lines are abbreviated
    std::vector<std::string> kept;  // everything, without colour
};

// Sets up printing for stdout: live or terse, colour when it is a terminal
// (and NO_COLOR is not set), the width of the terminal.
void transcript_init(transcript *t, bool live);

// A new step of the story, and a sentence of narration within one.
void show_step(transcript *t, const std::string &title);
void show_say(transcript *t, const std::string &text);

// One line that crossed a stream: `label` names the direction or the source.
void show_line(transcript *t, line_kind kind, const std::string &label, const std::string &text);

// An outcome that happened as expected, and one that did not. A missing
// outcome is also written to standard error in the terse mode.
void show_ok(transcript *t, const std::string &text);
void show_fail(transcript *t, const std::string &text);

// Plain text, printed in either mode (headers and the final word).
void show_plain(transcript *t, const std::string &text);

// The last word when all went well: in the demo after a blank line and in
// colour, in the terse mode as one plain line.
void show_final(transcript *t, const std::string &text);

// The whole transcript to standard error (the terse mode's account of a failure).
void show_dump(const transcript *t);

// The line cut to `room` bytes with a note of its length when it is longer.
std::string abbreviate(const std::string &text, size_t room);

// A JSON line shortened for the eye: the text of content items (a copy of
// structuredContent) becomes "..." and long strings are cut. A line that is
// not JSON comes back unchanged.
std::string shorten_json(const std::string &text);
