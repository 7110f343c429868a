// Handling the client lines of one read with their bytes for the app written
// together: one system call for many lines instead of one per line, with the
// same bytes, order and outcomes as writing each line as soon as it is
// handled. When such a write fails, the lines after the one at which a
// line-by-line writer would have met the failure are taken back (their
// calls, their answers, the app's clock) and handled again without a channel.
#pragma once
#include "buffers.h"

// The complete client lines in b, through from_client. Returns -1 when the
// unfinished rest is longer than LINE_LIMIT, else 0 (as lines_of).
int handle_client_lines(buf *b, size_t scanned);

// One client line of a gathered run: where its text lies, and the state just
// before it was handled.
struct run_mark {
    const char *line;
    size_t queued;   // bytes the line queued for the app
    size_t out_len;  // gathered client output before it
    int npending;
    long long lost_at;
};
// When the write of a run failed after the socket took `taken` bytes: the line
// at which a writer that wrote each line as it was handled would have learned
// of the loss, or count when it would have learned of it only after the run.
int failed_line(const run_mark *marks, int count, size_t taken);
