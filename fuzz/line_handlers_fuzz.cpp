// Fuzz target for the two line handlers, from_client and from_channel, driven
// in-process the way the event loop drives them, with the channel present,
// absent, and lost in the middle of the stream.
//
// Input: a list of records separated by newlines. The first byte of a record
// says what happens, the rest is its payload:
//   c  the client writes the payload and a newline (in, then its lines)
//   p  the client writes the payload without a newline (the next c ends it)
//   n  the last c record is written again, 1 + payload[0] + 256 * (payload[1]
//      % 5) times, in one read
//   w  like c, the rest of the payload after (1 + payload[0] % 8) KiB of
//      leading spaces: a long line that the socket takes only in part
//   a  the app writes the payload and a newline on the channel; the relay
//      reads it as the loop does (from_app, then its lines). Without a
//      channel the line is put in from_app directly. After the app has
//      closed its end, the relay reads the end of file and loses the channel.
//   o  a connection: with payload[0] odd, the start-up one (connect, hello);
//      otherwise the reconnection of the end-of-pass checks (hello, replayed
//      initialize, notifications/initialized, kept calls). Only without one.
//   l  the loop loses the channel (drop_channel), e.g. a write stall; with
//      payload[0] odd, lost_channel alone, as the hand-over does it
//   x  the app closes its end; the next write or read loses the channel
//   d  the app reads everything, then flush_app
//   h  the app stops reading (or starts again); the outbound queue fills
//   g  lines are handed over one at a time from now on (or in batches again)
// Any other first byte is one of these, by its value modulo 11.
//
// Half the inputs run with a hold longer than any input: a request made
// while there is no channel waits in the table, unsent and unanswered, a loss
// leaves it there, and a reconnection sends it after the calls kept, in the
// order such requests came.
//
// Lines are handed over in batches, as the event loop does with what one read
// brings (handle_client_lines, and lines_of with from_channel), or one at a time through
// lines_of, as the hand-over does with the client's last lines.
//
// The harness holds the relay to a model of the rules, told line by line as
// if each line were handled and written on its own: the exact bytes the
// client receives (the relay's own lines and the app's lines passed on), the
// exact bytes the app receives on each connection, the pending table entry by
// entry (never more than 256 entries, never a null id or line), init_line,
// initialized_seen, repeating, the tools known to declare an output schema
// (learned from the answers to tools/list), whether there is a channel,
// lost_at, next_try
// and the diagnostics; after every line, or after every batch, and after
// every other step. Every line that the relay makes itself must also parse as
// strict JSON (nlohmann-json's reading of RFC 8259, UTF-8 included): an id is
// echoed as it stood only when its text is strict JSON by that same reading,
// and as null otherwise, so the relay's own strict check is held to
// nlohmann-json's. At the end of each input the state is reset and every heap
// block freed, so LeakSanitizer sees a leak as one.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "buffers.h"
#include "channel.h"
#include "clock.h"
#include "handoff.h"
#include "pending.h"
#include "plain_json.h"
#include "reconnect.h"
#include "schemas.h"
#include "session.h"
#include "settings.h"

namespace {

// ---- What the relay writes: its standard output and error go to memory files
// while an input runs; sanitizer reports and failures go to the real stderr.

int real_out = -1, real_err = -1;  // the process's own stdout and stderr
int out_file = -1, err_file = -1;  // memory files standing in for them
bool swapped = false;

void swap_in() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_file, 1);
    dup2(err_file, 2);
    swapped = true;
}

void swap_out() {
    if (!swapped) return;
    dup2(real_out, 1);
    dup2(real_err, 2);
    swapped = false;
}

void remove_scratch();

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
    swap_out();
    remove_scratch();
    fprintf(stderr, "line_handlers_fuzz: ");
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    abort();
}

std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out.size() > 600 ? out.substr(0, 600) + "..." : out;
}

// The memory files are emptied once per input; each call's output is what
// lies past where the files ended after the last look.
off_t out_mark = 0, err_mark = 0;

void clear_captured() {
    for (int fd : {out_file, err_file}) {
        if (ftruncate(fd, 0) != 0) fail("ftruncate: %s", strerror(errno));
        lseek(fd, 0, SEEK_SET);
    }
    out_mark = err_mark = 0;
}

// What was written to fd since the last look. Anything the relay wrote
// outside a checked call therefore shows up in the next one, as it should.
std::string captured(int fd) {
    off_t &mark = fd == out_file ? out_mark : err_mark;
    off_t to = lseek(fd, 0, SEEK_CUR);
    std::string s(static_cast<size_t>(to - mark), '\0');
    if (to > mark && pread(fd, s.data(), s.size(), mark) != to - mark) fail("pread: %s", strerror(errno));
    mark = to;
    return s;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start != text.size()) fail("standard output ends inside a line: %s", shown(text.substr(start)).c_str());
    return out;
}

// ---- The relay's own lines, as the rules spell them.

const std::string HEAD = R"({"jsonrpc":"2.0","id":)";
const std::string TEXT_OPEN = R"(,"result":{"content":[{"type":"text","text":")";
const std::string TEXT_CLOSE = R"("}],"isError":true,"structuredContent":)";
const std::string TEXT_CLOSE_META = R"("}],"isError":true,"_meta":{"quillmont/error":)";
const std::string INVALID_TAIL =
    R"(,"error":{"code":-32600,"message":"the relay takes ids that are integers or strings of letters, digits and -_.:"}})";
const std::string PARSE_ERROR_LINE = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
const std::string UPDATING_MESSAGE =
    "Quillmont is restarting (an update, or it was quit) and this session waits for it. Call again in a few seconds.";
const std::string BUSY_MESSAGE = "too many calls in flight on this session; call again when one is answered";
const std::string RELAY_INIT = "\"quillmont-relay initialize\"";
const std::string INITIALIZED_LINE = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// An id as the relay echoes it: its text when that is strict JSON, else null.
std::string echoed(const std::string &id) { return nlohmann::json::accept(id) ? id : "null"; }

// The refusal of a request: a tool error for tools/call (shape 1), without
// structuredContent for a tool that declares an output schema (shape 2), a
// JSON-RPC error with the detail as data for any other method (shape 0).
std::string refusal(const std::string &id, int shape, const std::string &code, const std::string &message) {
    std::string extra;
    if (code == "updating")
        extra = ",\"updating\":true,\"retry_after_s\":" + std::to_string(retry_ms < 1000 ? 1 : retry_ms / 1000);
    std::string detail = "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"" + extra + "}";
    if (shape == 0)
        return HEAD + echoed(id) + R"(,"error":{"code":-32000,"message":")" + message + R"(","data":)" + detail + "}}";
    std::string escaped;
    for (char c : detail) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    if (shape == 2) return HEAD + echoed(id) + TEXT_OPEN + escaped + TEXT_CLOSE_META + detail + "}}}";
    return HEAD + echoed(id) + TEXT_OPEN + escaped + TEXT_CLOSE + detail + "}}";
}

std::string interrupted(const std::string &id, int shape, const std::string &op) {
    return refusal(id, shape, "interrupted",
                   "the app restarted while " + (op.empty() ? std::string("this call") : op) +
                       " ran, so it may or may not have acted; read the state (service_status, consoles) before "
                       "calling again");
}

std::string closed_note(size_t kept) {
    return "quillmont-relay: the app's channel closed; " + std::to_string(kept) + " call(s) kept to send again\n";
}

// A line the relay made for a request whose id text is id: strict JSON of one
// of the relay's shapes, with the id echoed as echoed() says.
void check_json(const std::string &line, const std::string &id) {
    using nlohmann::ordered_json;
    static std::string last;  // a full table answers "busy" to the same id again and again
    if (line == last) return;
    last = line;
    ordered_json j = ordered_json::parse(line, nullptr, false);
    if (j.is_discarded()) fail("a relay-made line is not strict JSON: %s", shown(line).c_str());
    if (line == PARSE_ERROR_LINE) return;
    if (line.compare(0, HEAD.size() + echoed(id).size(), HEAD + echoed(id)) != 0)
        fail("a relay-made line does not start with the id: %s", shown(line).c_str());
    try {
        if (j.at("jsonrpc") != "2.0") fail("jsonrpc is not 2.0: %s", shown(line).c_str());
        if (j.contains("result") && j.at("result").empty()) return;  // a ping answered while the app is away
        if (j.contains("result")) {
            const ordered_json &r = j.at("result");
            bool meta = !r.contains("structuredContent");
            const ordered_json &sc = meta ? r.at("_meta").at("quillmont/error") : r.at("structuredContent");
            std::string code = sc.at("code").get<std::string>();
            if (r.at("isError") != true || r.at("content").size() != 1 || r.at("content")[0].at("type") != "text" ||
                !sc.at("message").is_string() || (code != "busy" && code != "updating" && code != "interrupted"))
                fail("a tool error of the wrong shape: %s", shown(line).c_str());
            // The text copy decodes to the structuredContent copy, byte for byte.
            const std::string &close = meta ? TEXT_CLOSE_META : TEXT_CLOSE;
            size_t at = line.rfind(close);
            std::string raw = line.substr(at + close.size(), line.size() - at - close.size() - (meta ? 3 : 2));
            if (r.at("content")[0].at("text").get<std::string>() != raw)
                fail("the text copy of the detail is not the structured copy: %s", shown(line).c_str());
        } else {
            const ordered_json &e = j.at("error");
            int code = e.at("code").get<int>();
            bool refused = code == -32000 && e.at("data").at("message") == e.at("message");
            if ((code != -32600 && !refused) || !e.at("message").is_string())
                fail("an error of the wrong shape: %s", shown(line).c_str());
        }
    } catch (const std::exception &e) {
        fail("a relay-made line of the wrong shape (%s): %s", e.what(), shown(line).c_str());
    }
}

// A line the client must receive, with the id a relay-made line echoes.
struct owed_line {
    std::string text, id;
    bool relay_made;
};

owed_line relay_made(const std::string &text, const std::string &id) { return {text, id, true}; }

// ---- The model of the pending table: what it must hold, entry by entry.

struct slot {
    const char *id_ptr;  // the entry's heap copies, null until the relay made them
    const char *line_ptr;
    std::string id, line;  // line is only kept until the entry has been seen
    int resend;
    bool call;
    std::string op;
    int kind;               // what the relay reads in its answer (call_kind)
    bool tool;              // a tools/call with params.name
    std::string tool_name;  // its text
    bool held;              // arrived while the app was away, with a hold: not sent yet
    uint64_t order;         // its place in the order of arrival of held requests
};
std::vector<slot> model;
uint64_t held_count = 0;  // held requests so far, for their order

// ---- The tools known to declare an output schema, as the rules learn them
// from the answers to tools/list.

std::vector<std::string> schema_names;
bool schemas_started = false;  // a tools/list answer brought a list (maybe empty)

std::string model_schema_text() {
    std::string text = "[";
    for (size_t i = 0; i < schema_names.size(); i++) text += (i ? "," : "") + schema_names[i];
    return text + "]";
}

void model_learn(const std::string &line, bool first_page) {
    const char *s = line.data();
    size_t r, re, t, te;
    if (!plain::member(s, line.size(), 0, "result", &r, &re) || !plain::member(s, re, r, "tools", &t, &te) ||
        s[t] != '[')
        return;
    if (first_page || !schemas_started) schema_names.clear();
    schemas_started = true;
    auto space = [&](size_t p) {
        while (p < te && plain::is_space(static_cast<unsigned char>(s[p]))) p++;
        return p;
    };
    for (size_t p = space(t + 1); p < te && s[p] != ']';) {
        size_t e = plain::skip(s, te, p, 0);
        if (e == plain::NONE) break;
        size_t nm, nme, o, oe;
        if (plain::member(s, e, p, "name", &nm, &nme) && plain::member(s, e, p, "outputSchema", &o, &oe)) {
            std::string name(s + nm, nme - nm);
            size_t len = model_schema_text().size() + (schema_names.empty() ? 0 : 1) + name.size();
            if (std::string(s + o, oe - o) != "null" && name[0] == '"' && nlohmann::json::accept(name) &&
                std::find(schema_names.begin(), schema_names.end(), name) == schema_names.end() &&
                len <= OUTPUT_SCHEMAS_LIMIT)
                schema_names.push_back(name);
        }
        p = space(e);
        if (p < te && s[p] == ',') p = space(p + 1);
    }
}

// The shape of the refusal of a call (see refusal).
int shape_of(bool call, bool tool, const std::string &name) {
    if (!call) return 0;
    return tool && std::find(schema_names.begin(), schema_names.end(), name) != schema_names.end() ? 2 : 1;
}

void model_remove(std::vector<slot> &table, size_t p) {
    table[p] = table.back();
    table.pop_back();
}

// The settling walk on a loss: the answers it writes, in order, and the
// table it leaves.
std::vector<owed_line> model_settle(std::vector<slot> &table) {
    std::vector<owed_line> answers;
    for (size_t i = table.size(); i-- > 0;) {
        if (table[i].resend || table[i].held) continue;
        answers.push_back(relay_made(
            interrupted(table[i].id, shape_of(table[i].call, table[i].tool, table[i].tool_name), table[i].op),
            table[i].id));
        model_remove(table, i);
    }
    return answers;
}

// between_steps: not inside a line handler, where lines_of still holds the
// lines it is handing out.
void check_invariants(bool between_steps) {
    if (npending < 0 || npending > MAX_PENDING) fail("npending is %d", npending);
    for (int i = 0; i < npending; i++) {
        if (!pending[i].id || !pending[i].line) fail("entry %d has a null id or line", i);
        if (!memchr(pending[i].op, 0, sizeof pending[i].op)) fail("entry %d has an op without its NUL", i);
    }
    for (const buf *b : {&in, &from_app, &to_app}) {
        if (!b->data ? (b->len != 0 || b->cap != 0) : (b->len >= b->cap || b->data[b->len] != 0))
            fail("a buffer breaks its rules: len %zu cap %zu", b->len, b->cap);
    }
    if (between_steps && chan < 0 && (from_app.len != 0 || to_app.len != 0))
        fail("without a channel the buffers hold bytes: from_app %zu, to_app %zu", from_app.len, to_app.len);
}

// The table against the model; entries the relay has just made are checked by
// content and then followed by their heap copies.
void check_table() {
    check_invariants(false);
    if (static_cast<size_t>(npending) != model.size())
        fail("the table holds %d entries, the rules %zu", npending, model.size());
    for (size_t i = 0; i < model.size(); i++) {
        slot &m = model[i];
        pending_call &e = pending[i];
        if (!m.id_ptr) {
            if (m.id != e.id || m.line != e.line)
                fail("entry %zu holds id %s line %s; the rules %s and %s", i, shown(e.id).c_str(),
                     shown(e.line).c_str(), shown(m.id).c_str(), shown(m.line).c_str());
            m.id_ptr = e.id;
            m.line_ptr = e.line;
            m.line.clear();
            m.line.shrink_to_fit();
        } else if (m.id_ptr != e.id || m.line_ptr != e.line) {
            fail("entry %zu is another call than the rules say (id %s, expected %s)", i, shown(e.id).c_str(),
                 shown(m.id).c_str());
        }
        if (m.held != (e.held_at != 0))
            fail("entry %zu (id %s) is %s; the rules %s", i, shown(m.id).c_str(), e.held_at ? "held" : "not held",
                 m.held ? "held" : "not held");
        if (m.resend != e.resend || m.op != e.op || m.call != (e.call != 0) || m.kind != e.kind)
            fail("entry %zu (id %s, line %s) has resend %d call %d op \"%s\" kind %d; the rules resend %d call %d op "
                 "\"%s\" kind %d",
                 i, shown(m.id).c_str(), shown(e.line).c_str(), e.resend, e.call, e.op, e.kind, m.resend, m.call,
                 m.op.c_str(), m.kind);
    }
}

// ---- The rest of the session's model.

std::string init_copy;  // what init_line must hold, when has_init
bool has_init = false;
bool seen_initialized = false;
int model_repeating = 0;

void check_session() {
    if (has_init != (init_line != nullptr) || (has_init && init_copy != init_line))
        fail("init_line is %s; the rules %s", init_line ? shown(init_line).c_str() : "null",
             has_init ? shown(init_copy).c_str() : "null");
    if (seen_initialized != (initialized_seen != 0)) fail("initialized_seen is %d", initialized_seen);
    if (model_repeating != repeating) fail("repeating is %d; the rules %d", repeating, model_repeating);
    std::string want = schema_names.empty() ? "(none)" : model_schema_text();
    std::string got = schemas_text() ? schemas_text() : "(none)";
    if (got != want)
        fail("the tools with an output schema are %s; the rules %s", shown(got).c_str(), shown(want).c_str());
}

// ---- The app's end of the channel.

int peer = -1;         // the app's end, -1 once the app closed it (or with no channel)
bool holding = false;  // the app does not read
std::string owed;      // bytes the relay queued on this connection; the app has read owed_at of them
size_t owed_at = 0;
std::string data_path, key_path, sock_file;
int listener = -1;

// Everything the app can read now, against what the relay queued for it.
void app_reads() {
    if (peer < 0) return;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(peer, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::string got(chunk, static_cast<size_t>(n));
        if (owed.compare(owed_at, got.size(), got) != 0)
            fail("the app received %s where it was owed %s", shown(got).c_str(),
                 shown(owed.substr(owed_at, got.size())).c_str());
        owed_at += got.size();
    }
    if (owed_at == owed.size()) {
        owed.clear();
        owed_at = 0;
    }
}

// ---- Each step of the harness first tells the model what it does (what
// the client and the app must then receive, what the table and the clocks
// must become), then makes the relay do it, then holds the relay to the
// model. A batch of lines is told to the model line by line, as if each line
// were handled and written on its own, and the relay is held to the outcome
// once the batch has been handled.

std::vector<owed_line> client_owed;  // what the client must have received since the last look
bool app_spoke = false;              // a line from the app since the last connection: no refusal counts
std::string err_owed;                // the diagnostics likewise

// The channel and the clocks as the rules have them. A clock that "moved" was
// set to the present time during the step: it must lie within the step.
bool model_chan = false;
int64_t model_lost_at = 0, model_next_try = 0;
bool lost_at_moved = false, next_try_moved = false;
int64_t step_start = 0;

void begin_step() {
    step_start = now_ms();
    lost_at_moved = next_try_moved = false;
}

bool model_lost_at_set() { return lost_at_moved || model_lost_at != 0; }

// The channel is lost: the settling walk, the note, the clocks (which
// lost_channel alone leaves as they were).
void model_loss(bool clocks) {
    std::vector<owed_line> answers = model_settle(model);
    client_owed.insert(client_owed.end(), answers.begin(), answers.end());
    err_owed += closed_note(model.size());
    model_repeating = 0;
    model_chan = false;
    if (!clocks) return;
    if (!model_lost_at_set()) lost_at_moved = true;
    next_try_moved = true;
}

// What a step was, for a failure's message: its name and the line it handled.
std::string about(const char *what, const std::string &line) {
    return line.empty() ? std::string(what) : std::string(what) + " " + shown(line);
}

void check_client_output(const char *what, const std::string &line) {
    std::vector<std::string> out = split_lines(captured(out_file));
    bool same = out.size() == client_owed.size();
    for (size_t i = 0; same && i < out.size(); i++) same = out[i] == client_owed[i].text;
    if (!same) {
        std::string got, want;
        for (const auto &l : out) got += "  " + shown(l) + "\n";
        for (const auto &l : client_owed) want += "  " + shown(l.text) + "\n";
        fail("%s wrote to the client:\n%sthe rules:\n%s", about(what, line).c_str(), got.c_str(), want.c_str());
    }
    for (const owed_line &l : client_owed)
        if (l.relay_made) check_json(l.text, l.id);
    client_owed.clear();
}

void connection_over();

// The relay against the model once a step is done.
void end_step(const char *what, const std::string &line) {
    int64_t t1 = now_ms();
    out_flush();  // as the event loop does before it waits
    check_client_output(what, line);
    std::string err = captured(err_file);
    if (err != err_owed)
        fail("%s noted %s; the rules %s", about(what, line).c_str(), shown(err).c_str(), shown(err_owed).c_str());
    err_owed.clear();
    if ((chan >= 0) != model_chan)
        fail("%s: the relay %s a channel; the rules %s", about(what, line).c_str(), chan >= 0 ? "has" : "has no",
             model_chan ? "one" : "none");
    if (lost_at_moved ? lost_at < step_start || lost_at > t1 : lost_at != model_lost_at)
        fail("%s: lost_at is %ld; the rules %s %ld", about(what, line).c_str(), static_cast<long>(lost_at),
             lost_at_moved ? "the present time, not" : "", static_cast<long>(model_lost_at));
    if (next_try_moved ? next_try < add_ms(step_start, retry_ms) || next_try > add_ms(t1, retry_ms)
                       : next_try != model_next_try)
        fail("%s: next_try is %ld; the rules %s", about(what, line).c_str(), static_cast<long>(next_try),
             next_try_moved ? "one retry_ms after the loss" : "unchanged");
    model_lost_at = lost_at;
    model_next_try = next_try;
    lost_at_moved = next_try_moved = false;
    check_table();
    check_session();
    if (app_spoke && refusals != 0)
        fail("%s: the app has spoken, yet %d refusals count", about(what, line).c_str(), refusals);
    if (!model_chan) connection_over();
}

// After the relay lost the channel: what reached the app is a prefix of what
// was queued for it, and then the end of the stream.
void connection_over() {
    app_reads();
    if (peer >= 0) close(peer);
    peer = -1;
    owed.clear();
    owed_at = 0;
    holding = false;
}

// What from_client must do with one line.
void tell_client_line(const std::string &line) {
    plain::line_facts f = plain::classify(line);
    if (f.blank) return;
    if (f.init && !has_init) {
        has_init = true;
        init_copy = line;
    }
    if (f.object && !f.counted && line.find("\"notifications/initialized\"") != std::string::npos)
        seen_initialized = true;
    if (f.object && !f.counted && f.cancel) {
        // The client gave up on the call: the first entry with that id text goes.
        for (size_t i = 0; i < model.size(); i++) {
            if (model[i].id == f.cancel_id) {
                model_remove(model, i);
                break;
            }
        }
    }
    bool forwarded = false;
    if (f.counted && !f.method) {
        // The client's answer to a request of the app: passed on while there
        // is a channel, never recorded (the app answers no answer), and
        // dropped without a word while there is none.
        forwarded = model_chan;
    } else if (model_chan || (f.counted && f.init) || (f.counted && !f.ping && hold_ms > 0)) {
        // With a hold, a request that comes while the app is away waits in
        // the table, unsent and unanswered; an initialize is always kept.
        bool held = !model_chan && !f.init;
        if (f.counted && model_chan && model_lost_at_set() && model.empty() && !model_repeating)
            lost_at_moved = true;  // the app's answer clock starts again
        if (f.counted && !plain::id_acceptable(f.id)) {
            client_owed.push_back(relay_made(HEAD + echoed(f.id) + INVALID_TAIL, f.id));
        } else if (f.counted && model.size() == MAX_PENDING) {
            client_owed.push_back(
                relay_made(refusal(f.id, shape_of(f.call, f.tool, f.tool_name), "busy", BUSY_MESSAGE), f.id));
        } else {
            // Only init_line's own request is the initialize; a batch that lost
            // the channel may hand the same line over again.
            int kind = f.init && has_init && line == init_copy ? CALL_INITIALIZE
                       : f.tools_list == 1                     ? CALL_TOOLS_LIST
                       : f.tools_list == 2                     ? CALL_TOOLS_LIST_MORE
                                                               : CALL_PLAIN;
            if (f.counted)
                model.push_back({nullptr, nullptr, f.id, line, f.resend, f.call, f.op, kind, f.tool, f.tool_name, held,
                                 held ? ++held_count : 0});
            forwarded = model_chan;
        }
    } else if (f.counted && f.ping) {
        client_owed.push_back(relay_made(HEAD + echoed(f.id) + R"(,"result":{}})", f.id));
    } else if (f.counted) {
        client_owed.push_back(
            relay_made(refusal(f.id, shape_of(f.call, f.tool, f.tool_name), "updating", UPDATING_MESSAGE), f.id));
    } else if (!f.object) {
        client_owed.push_back(relay_made(PARSE_ERROR_LINE, "null"));
    }
    if (forwarded) {
        owed += line + "\n";
        // A writer of each line as it comes meets an app that has closed its
        // end at the first line it writes.
        if (peer < 0) model_loss(true);
    }
}

// What from_channel must do with one line.
void tell_app_line(const std::string &line) {
    bool blank = true;
    for (char c : line)
        if (!plain::is_space(static_cast<unsigned char>(c))) blank = false;
    if (blank) return;
    model_lost_at = 0;  // the app has shown it is there
    lost_at_moved = false;
    app_spoke = true;
    // Only an answer (an id and no method) settles a call: the app's own
    // requests number their ids on their own.
    size_t v, ve, mv, mve;
    bool answer = plain::member(line.data(), line.size(), 0, "id", &v, &ve) &&
                  !plain::member(line.data(), line.size(), 0, "method", &mv, &mve);
    std::string id = answer ? line.substr(v, ve - v) : "";
    if (answer && model_repeating && id == RELAY_INIT) {
        model_repeating = 0;
        return;
    }
    if (answer) {
        for (size_t i = 0; i < model.size(); i++) {
            if (model[i].id == id) {
                int kind = model[i].kind;
                model_remove(model, i);
                if (kind == CALL_TOOLS_LIST || kind == CALL_TOOLS_LIST_MORE) model_learn(line, kind == CALL_TOOLS_LIST);
                break;
            }
        }
    }
    client_owed.push_back({line, "", false});
}

// The handlers for lines handed over one at a time.
void client_line(const char *text) {
    begin_step();
    tell_client_line(text);
    from_client(text);
    end_step("the client line", text);
}

void app_line(const char *text) {
    begin_step();
    tell_app_line(text);
    from_channel(text);
    end_step("the app line", text);
}

// The lines that lines_of would hand over from b, each as its handler sees it.
std::vector<std::string> complete_lines(const buf &b) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < b.len; i++) {
        if (b.data[i] != '\n') continue;
        lines.emplace_back(std::string(b.data + start, i - start).c_str());
        start = i + 1;
    }
    return lines;
}

bool batches = true;  // lines are handed over as the event loop does, a read at a time

// The client's lines in `in`, a batch at a time as the event loop hands them
// over (the queue is offered to the app when the batch is done, which is
// where an app that has closed its end shows), or one at a time as the
// hand-over does.
int client_lines_handled(size_t scanned) {
    if (!batches) return lines_of(&in, client_line, scanned);
    begin_step();
    bool queue_waits = to_app.len > 0;
    for (const std::string &line : complete_lines(in)) tell_client_line(line);
    if (model_chan && peer < 0 && queue_waits) model_loss(true);
    int result = handle_client_lines(&in, scanned);
    end_step("a batch of client lines", "");
    return result;
}

int app_lines_handled(size_t scanned) {
    if (!batches) return lines_of(&from_app, app_line, scanned);
    begin_step();
    for (const std::string &line : complete_lines(from_app)) tell_app_line(line);
    int result = lines_of(&from_app, from_channel, scanned);
    end_step("a batch of app lines", "");
    return result;
}

// A step without lines (drop_channel, lost_channel, flush_app).
void step_of(void (*step)(), const char *what, bool loses) {
    begin_step();
    if (loses) model_loss(step != lost_channel);
    step();
    end_step(what, "");
}

// flush_app, which meets an app that has closed its end when the queue holds bytes.
void offer_queue() {
    if (chan >= 0) step_of(flush_app, "flush_app", model_chan && peer < 0 && to_app.len > 0);
}

// The loop's read of the channel: everything there is, then the end of the
// stream or an error loses the channel.
void relay_reads() {
    static char chunk[65536];
    while (chan >= 0) {
        ssize_t n = read(chan, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            step_of(drop_channel, "the end of the app's stream", true);
            return;
        }
        size_t scanned = from_app.len;
        buf_add(&from_app, chunk, static_cast<size_t>(n));
        if (app_lines_handled(scanned) < 0) step_of(drop_channel, "an app line over the limit", true);
    }
}

// The app writes bytes; the relay reads them as they come.
void app_writes(const std::string &bytes) {
    size_t done = 0;
    for (int rounds = 0; done < bytes.size() && chan >= 0 && peer >= 0; rounds++) {
        if (rounds > 100000) fail("the relay does not read the app's bytes");
        ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            fail("the app cannot write: %s", strerror(errno));
        relay_reads();
    }
}

void small_buffers(int fd) {
    int size = 4096;  // the kernel's minimum: queues fill after a few lines
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::string hello_line() {
    return "{\"hello\":\"quillmont-mcp/1\",\"key\":\"0123456789abcdef\",\"pid\":" + std::to_string(getppid()) + "}";
}

// A connection to the harness's listener, the way start-up or the end-of-pass
// checks make it.
void connect_app(bool at_start) {
    begin_step();
    std::string want = hello_line() + "\n";
    model_chan = true;
    if (at_start) {
        chan = connect_channel();
        lost_at = now_ms();
        lost_at_moved = true;
        send_hello();
    } else {
        next_try = model_next_try = 0;  // the attempt is due
        // An app that closes every channel at once would be taken as refusing
        // the relay, and the hand-over would replace the process.
        refusals = 0;
        static char read_buffer[65536];
        end_of_pass_checks(read_buffer);
        err_owed += "quillmont-relay: the app's channel is back\n";
        if (has_init) {
            size_t v, ve;
            std::string params = plain::member(init_copy.data(), init_copy.size(), 0, "params", &v, &ve)
                                     ? init_copy.substr(v, ve - v)
                                     : "{}";
            want += R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":)" + params +
                    "}\n";
            model_repeating = 1;
            if (seen_initialized) want += INITIALIZED_LINE + "\n";
        }
        if (has_init || !model.empty()) {
            // The calls kept in the table, in table order, then the held
            // requests in the order they came; from then on they are sent.
            std::vector<slot *> held;
            for (slot &m : model) {
                if (m.held)
                    held.push_back(&m);
                else
                    want += std::string(m.line_ptr) + "\n";
            }
            std::sort(held.begin(), held.end(), [](const slot *a, const slot *b) { return a->order < b->order; });
            for (slot *m : held) {
                want += std::string(m->line_ptr) + "\n";
                m->held = false;
            }
        } else {
            model_lost_at = 0;  // nothing is owed
            lost_at_moved = false;
        }
    }
    if (chan < 0) fail("the harness's app cannot be reached");
    peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0) fail("accept: %s", strerror(errno));
    small_buffers(peer);
    small_buffers(chan);
    owed = want;
    owed_at = 0;
    app_spoke = false;
    end_step(at_start ? "the start-up connection" : "the reconnection", "");
}

void app_side_settles() {
    // A reading app takes everything; the loop offers the queue again each
    // time the socket takes more.
    for (int rounds = 0; !holding && peer >= 0 && chan >= 0; rounds++) {
        if (rounds > 100000) fail("the queue does not drain");
        app_reads();
        if (to_app.len == 0) break;
        offer_queue();
    }
}

void reset_state() {
    while (npending > 0) pending_remove(npending - 1);
    if (chan >= 0) close(chan);
    chan = -1;
    if (peer >= 0) close(peer);
    peer = -1;
    for (buf *b : {&in, &from_app, &to_app}) {
        b->len = 0;
        if (b->data) b->data[0] = 0;
    }
    free(init_line);
    init_line = nullptr;
    schemas_clear();
    schema_names.clear();
    schemas_started = false;
    list_changed = 0;
    resumed = 0;
    initialized_seen = 0;
    lost_at = next_try = to_app_since = 0;
    repeating = 0;
    model.clear();
    owed.clear();
    owed_at = 0;
    holding = false;
    init_copy.clear();
    has_init = seen_initialized = false;
    model_repeating = 0;
    client_owed.clear();
    err_owed.clear();
    model_chan = false;
    model_lost_at = model_next_try = 0;
    refusals = 0;
    app_spoke = false;
}

// The app's scratch directory goes at exit, and on a failure or a sanitizer
// report too, since those end the process without running atexit.
void remove_scratch() {
    if (data_path.empty()) return;
    unlink(sock_file.c_str());
    unlink(key_path.c_str());
    rmdir(data_path.c_str());
}

enum op { CLIENT, PARTIAL, REPEAT, WIDE, APP, OPEN, LOSE, APP_CLOSES, DRAIN, HOLD, GATHER, OPS };

op op_of(unsigned char c) {
    switch (c) {
    case 'c':
        return CLIENT;
    case 'p':
        return PARTIAL;
    case 'n':
        return REPEAT;
    case 'w':
        return WIDE;
    case 'a':
        return APP;
    case 'o':
        return OPEN;
    case 'l':
        return LOSE;
    case 'x':
        return APP_CLOSES;
    case 'd':
        return DRAIN;
    case 'h':
        return HOLD;
    case 'g':
        return GATHER;
    default:
        return static_cast<op>(c % OPS);
    }
}

// What the client may write in one input: the n and w records multiply a
// few bytes of input into many, and an input must stay fast.
constexpr size_t CLIENT_BYTES = 1 << 20;
constexpr size_t CLIENT_LINES = 2048;
size_t client_bytes = 0, client_lines = 0;

void client_writes(const std::string &bytes) {
    size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (client_bytes + bytes.size() > CLIENT_BYTES || client_lines + lines > CLIENT_LINES) return;
    client_bytes += bytes.size();
    client_lines += lines;
    size_t scanned = in.len;
    buf_add(&in, bytes.data(), bytes.size());
    if (client_lines_handled(scanned) < 0) in.len = 0;  // the loop would end the relay here
}

}  // namespace

extern "C" void __sanitizer_report_error_summary(const char *summary) {
    // The report itself went to the real stderr; what libFuzzer writes after
    // it (the crash input's name) must reach it too.
    swap_out();
    remove_scratch();
    fprintf(stderr, "%s\n", summary);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    real_out = dup(1);
    real_err = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(real_err)));
    out_file = memfd_create("relay-stdout", MFD_CLOEXEC);
    err_file = memfd_create("relay-stderr", MFD_CLOEXEC);
    if (out_file < 0 || err_file < 0) fail("memfd_create: %s", strerror(errno));

    // The app: a listening socket and a console key in a scratch directory.
    char dir[] = "/tmp/relay-fuzz-XXXXXX";
    if (!mkdtemp(dir)) fail("mkdtemp: %s", strerror(errno));
    data_path = dir;
    key_path = data_path + "/console.key";
    sock_file = data_path + "/mcp.sock";
    FILE *k = fopen(key_path.c_str(), "w");
    if (!k || fputs("0123456789abcdef\n", k) < 0 || fclose(k) != 0) fail("cannot write the key file");
    snprintf(data_dir, sizeof data_dir, "%s", data_path.c_str());
    snprintf(sock_path, sizeof sock_path, "%s", sock_file.c_str());
    snprintf(fallback, sizeof fallback, "%s/no-fallback-here", data_path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_file.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0)
        fail("cannot listen on %s: %s", sock_file.c_str(), strerror(errno));
    atexit(remove_scratch);
    // The app is never given up on here: a hand-over would replace the process.
    give_up_ms = INT64_MAX / 4;
    write_ms = 15000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    retry_ms = 500 + 250 * static_cast<int64_t>(size % 16);  // retry_after_s of 1 to 4
    // Half the inputs hold requests while the app is away, for longer than
    // any input runs: none runs out here.
    hold_ms = (size / 16) % 2 ? 3600000 : 0;
    swap_in();
    clear_captured();
    client_bytes = client_lines = 0;
    batches = true;
    std::string last_client;
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *record_end = nl ? nl : end;
        std::string record(p, record_end);
        p = nl ? nl + 1 : end;
        if (record.empty()) continue;
        std::string payload = record.substr(1);
        switch (op_of(static_cast<unsigned char>(record[0]))) {
        case CLIENT:
            last_client = payload;
            client_writes(payload + "\n");
            break;
        case PARTIAL:
            client_writes(payload);
            break;
        case REPEAT: {
            // One read bringing 1 + payload[0] + 256 * (payload[1] % 5) copies
            // (with the c record itself, 256 fill the table; past 1024 the
            // relay splits its run), at most 256 KiB of them: the relay moves
            // its queue to the front after every write, so a long queue costs
            // time by its square.
            size_t times = 1;
            if (payload.size() > 0) times += static_cast<unsigned char>(payload[0]);
            if (payload.size() > 1) times += 256 * (static_cast<unsigned char>(payload[1]) % 5);
            times = std::min(times, std::max<size_t>(1, 262144 / (last_client.size() + 1)));
            times = std::min(times, CLIENT_LINES - std::min(CLIENT_LINES, client_lines));
            std::string copies;
            for (size_t i = 0; i < times; i++) copies += last_client + "\n";
            if (!copies.empty()) client_writes(copies);
            break;
        }
        case WIDE:
            last_client =
                std::string((1 + (payload.empty() ? 0 : static_cast<unsigned char>(payload[0]) % 8)) * 1024, ' ') +
                (payload.empty() ? "" : payload.substr(1));
            client_writes(last_client + "\n");
            break;
        case APP:
            if (chan < 0) {
                size_t scanned = from_app.len;
                buf_add(&from_app, payload.data(), payload.size());
                buf_add(&from_app, "\n", 1);
                app_lines_handled(scanned);
            } else if (peer < 0) {
                relay_reads();
            } else {
                app_writes(payload + "\n");
            }
            break;
        case OPEN:
            if (chan < 0) connect_app(!payload.empty() && (payload[0] & 1));
            break;
        case LOSE:
            if (chan >= 0 && !payload.empty() && (payload[0] & 1))
                step_of(lost_channel, "lost_channel", true);
            else if (chan >= 0)
                step_of(drop_channel, "drop_channel", true);
            break;
        case APP_CLOSES:
            if (peer >= 0) {
                app_reads();
                close(peer);
                peer = -1;
            }
            break;
        case DRAIN:
            app_reads();
            offer_queue();
            app_reads();
            break;
        case HOLD:
            holding = !holding;
            break;
        case GATHER:
            batches = !batches;
            break;
        case OPS:
            break;
        }
        app_side_settles();
        check_invariants(true);
    }
    // A connection that is still up: once the app has read everything, it has
    // every byte the relay queued for it.
    if (chan >= 0 && peer >= 0) {
        holding = false;
        app_side_settles();
        app_reads();
        if (owed_at != owed.size() || to_app.len != 0)
            fail("the app never received %s", shown(owed.substr(owed_at)).c_str());
    }
    reset_state();
    swap_out();
    return 0;
}
