// Handling the lines of one read with their writes gathered: one system call
// for many lines instead of one per line, with the same bytes, order and
// outcomes as writing each line as soon as it is handled.
#pragma once
#include "buffers.h"

// The complete client lines in b, through from_client. Returns -1 when the
// unfinished rest is longer than LINE_LIMIT, else 0 (as lines_of).
int handle_client_lines(buf *b, size_t scanned);
// The complete app lines in b, through from_channel. Returns as lines_of.
int handle_app_lines(buf *b, size_t scanned);

// One client line of a gathered run: where its text lies, and the state just
// before it was handled.
struct run_mark {
    const char *line;
    size_t queue_end;  // to_app.len once the line was handled
    size_t out_len;    // gathered client output before it
    int npending;
    long long lost_at;
};
// The first line of a run whose bytes the app did not take whole, when the
// socket took `taken` bytes from the front of the queue: the line whose
// forwarding a line-by-line writer would have seen fail. Returns count when
// every line was taken whole.
int first_untaken(const run_mark *marks, int count, size_t taken);
