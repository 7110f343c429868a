#include "batch.h"

#include <cstring>

#include "channel.h"
#include "pending.h"
#include "session.h"

// Lines this long or longer go alone, straight from where they lie.
constexpr size_t GATHER_MAX = 16384;
// A run of client lines handled while the channel is open, their bytes for
// the app only queued. Kept short, so the marks stay small.
constexpr int RUN_MAX = 1024;
static run_mark marks[RUN_MAX];
static int run_length;
// Gathered client output past this is written before the next line.
constexpr size_t OUT_MAX = 65536;
// The first run of a read ends once it holds this much for the app: the app
// starts on those calls while the relay handles the rest, instead of waiting
// for the whole read. Later runs stay long, one write each.
constexpr size_t FIRST_RUN_BYTES = 8192;

int failed_line(const run_mark *marks_, int count, size_t taken) {
    // The app took bytes of this write, so it was there while the run was
    // handled, before it: every write of the line-by-line writer would have
    // been taken, and the loss shows only afterwards.
    if (taken > 0) return count;
    // It took nothing: it may have gone before the run began, and then the
    // first line with bytes for it is the write that fails.
    for (int i = 0; i < count; i++)
        if (marks_[i].queued > 0) return i;
    return count;
}

// Writes what the run queued. When the write fails, the outcome must be the
// one of a writer that wrote each line as it was handled: that writer would
// have seen the failure at the line failed_line names, lost the channel
// there, and handled the lines after it without a channel. So those lines
// are taken back (their calls, their output, the clock) and handled again
// after the loss.
static void end_run() {
    int count = run_length;
    run_length = 0;
    if (chan < 0) return;
    size_t taken;
    if (write_queue(&taken) == 0) return;
    int failed = failed_line(marks, count, taken);
    int redo = failed + 1;
    if (redo < count) {
        while (npending > marks[redo].npending) pending_remove(npending - 1);
        out_truncate(marks[redo].out_len);
        app_owes_from(marks[redo].lost_at);
    }
    drop_channel();
    for (int i = redo; i < count; i++) from_client(marks[i].line);
}

// Ends the run before a line that is handled on its own. A run that queued
// nothing for the app is not written: a writer of each line as it came would
// have written nothing yet, and its next write, with any failure it meets,
// would be that line's.
static void end_run_before_line() {
    for (int i = 0; i < run_length; i++) {
        if (marks[i].queued > 0) {
            end_run();
            return;
        }
    }
    run_length = 0;
}

// A line handled on its own, and written at once when it goes to the app.
static void handle_alone(const char *line, size_t n, const line_info &info) {
    if (from_client_classified(line, n, info)) forward_n(line, n);
}

int handle_client_lines(buf *b, size_t scanned) {
    bool first = true;
    size_t done = 0;
    size_t from = scanned < b->len ? scanned : 0;
    while (char *start = next_line(b, &done, &from)) {
        size_t len = static_cast<size_t>(b->data + done - 1 - start);
        if (out_pending() >= OUT_MAX) {
            // Many small lines with long answers: write out what is owed
            // before gathering more.
            end_run();
            out_flush();
        }
        // The handlers read a line as text: a NUL byte ends it.
        size_t n = strlen(start);
        line_info info;
        classify(start, start + n, &info);
        if (chan < 0) {
            handle_alone(start, n, info);  // nothing goes to the app: nothing to gather for it
            continue;
        }
        // A large line goes straight from where it lies, and a line that could
        // fill the queue must meet only bytes the socket refused: both are
        // handled as a line-by-line writer would, after what was gathered. So
        // is a cancellation, whose removal from the table a failed run could
        // not take back.
        if (len >= GATHER_MAX || to_app.len + len + 1 > QUEUE_LIMIT || run_length == RUN_MAX || may_cancel(&info)) {
            end_run_before_line();
            handle_alone(start, n, info);
            continue;
        }
        run_mark &m = marks[run_length++];
        size_t queue_before = to_app.len;
        m = run_mark{start, 0, out_pending(), npending, lost_at};
        if (from_client_classified(start, n, info)) queue_n(start, n);
        m.queued = to_app.len - queue_before;
        // Only a line with bytes for the app ends it: a line-by-line writer
        // meets a loss at such a line, never at one that wrote nothing.
        if (first && m.queued > 0 && to_app.len >= FIRST_RUN_BYTES) {
            end_run();
            first = false;
        }
    }
    end_run();
    buf_drop(b, done);
    return b->len > LINE_LIMIT ? -1 : 0;
}
