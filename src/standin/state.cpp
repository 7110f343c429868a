/*
 * Runs named operations on a state that the caller owns, and turns that state into one line of
 * JSON in a file and back. An operation enters through run_operation, which checks the shape of
 * the arguments and uses the two name lists to pick read_op or acting_op. Both answer with an
 * op_result, and acting_op also counts and logs what it applied through record_act. No operation
 * touches the file: the acted flag tells the caller that there is something new for state_save,
 * and state_load brings it back through state_from_json.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using nlohmann::json;

// A name here only opens the way to acting_op; it also needs a branch there, or the call ends as
// unknown_operation. The closing nullptr is what stops in_list, so it has to stay last.
const char *const STANDIN_ACTING_OPERATIONS[] = {
    "start_service", "stop_service", "restart_service", "open_console", "close_console", "send_message", nullptr};

// Compares whole strings, case included, and walks up to the null entry, so an empty list simply
// gives 0.
static int in_list(const char *const *list, const std::string &op) {
    for (; *list; list++)
        if (op == *list) return 1;
    return 0;
}

int is_read_operation(const std::string &op) { return in_list(READ_OPERATIONS, op); }
int is_acting_operation(const std::string &op) { return in_list(STANDIN_ACTING_OPERATIONS, op); }

// The indent of -1 keeps the text on one line. A string comes out with its quotes and escapes, so
// an error about the service web reads: no service named "web".
std::string json_text(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

app_state state_default() {
    app_state s;
    // The fields are name, running, port, starts, stops, restarts, in the order of the struct. The
    // two running services begin with one start each, so their counters agree with their status.
    s.services = {
        {"web", true, 8080, 1, 0, 0},
        {"worker", true, 8081, 1, 0, 0},
        {"mailer", false, 8082, 0, 0, 0},
    };
    s.consoles = {{"console-1", "web"}};
    // One past console-1 above, so the first open_console does not hand out an id that is already
    // taken.
    s.next_console = 2;
    s.sessions = {
        {"session-1",
         "Morning triage",
         {{"user", "What broke overnight?"}, {"agent", "The mailer stopped at 03:12; web and worker are fine."}}},
        {"session-2", "Release notes", {{"user", "Draft the notes for 2.4.1."}}},
    };
    return s;
}

// ---- JSON form of the state --------------------------------------------

static json service_json(const service &sv) {
    // The running flag becomes one of two words, and state_from_json accepts exactly those two, so
    // they must change together. The same object is also the service_status answer, so a renamed
    // key alters both the file and the reply.
    return {{"name", sv.name},   {"status", sv.running ? "running" : "stopped"},
            {"port", sv.port},   {"starts", sv.starts},
            {"stops", sv.stops}, {"restarts", sv.restarts}};
}

static json audit_json(const audit_entry &a) {
    return {{"seq", a.seq}, {"operation", a.operation}, {"target", a.target}};
}

json state_to_json(const app_state &state) {
    // Each list starts as an explicit array, so an empty one is written as [] and not as null.
    json services = json::array(), consoles = json::array(), sessions = json::array(), audit = json::array();
    for (const service &sv : state.services) services.push_back(service_json(sv));
    for (const console_entry &c : state.consoles) consoles.push_back({{"id", c.id}, {"service", c.service}});
    for (const session &se : state.sessions) {
        json transcript = json::array();
        for (const message &m : se.transcript) transcript.push_back({{"from", m.from}, {"text", m.text}});
        sessions.push_back({{"id", se.id}, {"title", se.title}, {"transcript", transcript}});
    }
    for (const audit_entry &a : state.audit) audit.push_back(audit_json(a));
    return {{"services", services}, {"consoles", consoles}, {"next_console", state.next_console},
            {"sessions", sessions}, {"audit", audit},       {"acts", state.acts}};
}

// Every key that state_to_json writes is required here: at() throws on a missing one, so adding a
// field makes files saved earlier fail to load unless it is given a fallback.
int state_from_json(const json &j, app_state *state, std::string *why) {
    // nlohmann reports a wrong type by throwing; this is the one place where a
    // file from outside is turned into the state, so the throw stops here.
    try {
        // The values are gathered in a local state and moved out only after the last one was read,
        // so a failure halfway leaves *state as it was.
        app_state s;
        for (const json &v : j.at("services")) {
            service sv;
            sv.name = v.at("name").get<std::string>();
            std::string status = v.at("status").get<std::string>();
            // Without this check any other word, such as "paused", would quietly load as stopped.
            // The throw is caught below and its text becomes *why.
            if (status != "running" && status != "stopped") throw std::runtime_error("bad service status " + status);
            sv.running = status == "running";
            sv.port = v.at("port").get<int>();
            sv.starts = v.at("starts").get<long>();
            sv.stops = v.at("stops").get<long>();
            sv.restarts = v.at("restarts").get<long>();
            s.services.push_back(sv);
        }
        for (const json &v : j.at("consoles"))
            s.consoles.push_back({v.at("id").get<std::string>(), v.at("service").get<std::string>()});
        s.next_console = j.at("next_console").get<long>();
        for (const json &v : j.at("sessions")) {
            session se;
            se.id = v.at("id").get<std::string>();
            se.title = v.at("title").get<std::string>();
            for (const json &m : v.at("transcript"))
                se.transcript.push_back({m.at("from").get<std::string>(), m.at("text").get<std::string>()});
            s.sessions.push_back(se);
        }
        for (const json &v : j.at("audit"))
            s.audit.push_back(
                {v.at("seq").get<long>(), v.at("operation").get<std::string>(), v.at("target").get<std::string>()});
        s.acts = j.at("acts").get<long>();
        *state = std::move(s);
        return 1;
    } catch (const std::exception &e) {
        *why = e.what();
        return 0;
    }
}

// ---- operations --------------------------------------------------------------

static op_result ok(json value) { return {std::move(value), false, false}; }

// The code is for programs to test and the message for people. acted is false, so a failure never
// asks the caller to save.
static op_result fail(const char *code, const std::string &message) {
    return {{{"code", code}, {"message", message}}, true, false};
}

// The string argument `name`, or null when it is missing or not a string.
static const std::string *string_arg(const json &args, const char *name) {
    // A call without arguments arrives as null, and find needs an object, so that case ends here
    // and is reported like a missing argument.
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return nullptr;
    // Points into args instead of copying, so the result is valid only as long as args lives
    // unchanged.
    return it->get_ptr<const std::string *>();
}

static op_result missing(const char *name) {
    return fail("bad_arguments", std::string("arguments.") + name + " must be a string");
}

// The pointer leads into the vector itself, so changes made through it change the state. It would
// dangle if services were added or removed while it is held.
static service *find_service(app_state &state, const std::string &name) {
    for (service &sv : state.services)
        if (sv.name == name) return &sv;
    return nullptr;
}

static session *find_session(app_state &state, const std::string &id) {
    for (session &se : state.sessions)
        if (se.id == id) return &se;
    return nullptr;
}

// Called once an act has been applied. The counter goes up first, so the first act has seq 1, and
// it keeps rising when old entries are dropped: after 105 acts from a fresh state the log holds
// seq 6 to 105.
static void record_act(app_state &state, const std::string &op, const std::string &target) {
    state.acts++;
    state.audit.push_back({state.acts, op, target});
    if (state.audit.size() > AUDIT_KEEP) state.audit.erase(state.audit.begin());
}

static long running_count(const app_state &state) {
    long n = 0;
    // A bool adds as 0 or 1, so this counts the running services.
    for (const service &sv : state.services) n += sv.running;
    return n;
}

// No branch changes the state; it is taken as non-const because the find helpers return pointers
// that can be written through.
static op_result read_op(app_state &state, const std::string &op, const json &args) {
    if (op == "host_status")
        return ok({{"app", "quillmont-standin"},
                   {"version", "0.1.0"},
                   {"status", "ok"},
                   {"services_running", running_count(state)},
                   {"services_total", state.services.size()},
                   {"consoles_open", state.consoles.size()},
                   {"acts", state.acts}});
    if (op == "list_services") {
        json list = json::array();
        for (const service &sv : state.services)
            list.push_back({{"name", sv.name}, {"status", sv.running ? "running" : "stopped"}, {"port", sv.port}});
        return ok({{"services", list}});
    }
    // The extra braces make an array of objects: each inner pair is a key and its value, each
    // group of pairs one object.
    if (op == "organizations")
        return ok({{"organizations",
                    {{{"id", "org-1"}, {"name", "Larkspur Studio"}, {"role", "owner"}},
                     {{"id", "org-2"}, {"name", "Fenwick Printing"}, {"role", "member"}}}}});
    if (op == "agent_copies") {
        json list = json::array();
        for (const service &sv : state.services)
            list.push_back({{"service", sv.name}, {"version", "2.4.1"}, {"state", sv.running ? "current" : "idle"}});
        return ok({{"agent_copies", list}});
    }
    if (op == "service_status" || op == "service_context") {
        const std::string *name = string_arg(args, "service");
        if (!name) return missing("service");
        service *sv = find_service(state, *name);
        if (!sv) return fail("not_found", "no service named " + json_text(*name));
        if (op == "service_status") return ok(service_json(*sv));
        json consoles = json::array(), recent = json::array();
        for (const console_entry &c : state.consoles)
            if (c.service == sv->name) consoles.push_back(c.id);
        // Matches on the target, which is the service name for start, stop and restart. Opening a
        // console logs the console's id instead, so it does not show up here under its service.
        for (const audit_entry &a : state.audit)
            if (a.target == sv->name) recent.push_back(audit_json(a));
        return ok({{"service", service_json(*sv)}, {"consoles", consoles}, {"recent", recent}});
    }
    if (op == "link") return ok({{"linked", true}, {"account", "demo@quillmont.invalid"}, {"organization", "org-1"}});
    if (op == "this_machine") return ok({{"hostname", "standin"}, {"os", "linux"}, {"arch", "x86_64"}, {"cores", 2}});
    if (op == "sessions") {
        json list = json::array();
        for (const session &se : state.sessions)
            list.push_back({{"id", se.id}, {"title", se.title}, {"messages", se.transcript.size()}});
        return ok({{"sessions", list}});
    }
    if (op == "session_transcript") {
        const std::string *id = string_arg(args, "session");
        if (!id) return missing("session");
        session *se = find_session(state, *id);
        if (!se) return fail("not_found", "no session named " + json_text(*id));
        json transcript = json::array();
        for (const message &m : se->transcript) transcript.push_back({{"from", m.from}, {"text", m.text}});
        return ok({{"session", se->id}, {"title", se->title}, {"transcript", transcript}});
    }
    if (op == "consoles") {
        json list = json::array();
        for (const console_entry &c : state.consoles) list.push_back({{"id", c.id}, {"service", c.service}});
        return ok({{"consoles", list}});
    }
    if (op == "bugs")
        return ok({{"bugs",
                    {{{"id", "BUG-17"}, {"title", "Mailer retries too eagerly"}, {"state", "open"}},
                     {{"id", "BUG-21"}, {"title", "Console scrollback loses colour"}, {"state", "fixed"}}}}});
    if (op == "agent_health") {
        json list = json::array();
        for (const service &sv : state.services) list.push_back({{"service", sv.name}, {"healthy", sv.running}});
        return ok({{"agents", list}});
    }
    if (op == "activity" || op == "audit") {
        // activity is the short recent view; audit is everything kept.
        size_t keep = op == "activity" ? 10 : state.audit.size();
        // The start is worked out only when there is more than keep, since the unsigned
        // subtraction would wrap otherwise. With 14 entries activity starts at index 4 and shows
        // the last 10; with 7 it starts at 0.
        size_t from = state.audit.size() > keep ? state.audit.size() - keep : 0;
        json list = json::array();
        for (size_t i = from; i < state.audit.size(); i++) list.push_back(audit_json(state.audit[i]));
        // The operation's own name is the key of the list, so activity and audit share this code
        // but answer under different keys.
        return ok({{op, list}, {"acts", state.acts}});
    }
    if (op == "connections")
        return ok({{"connections",
                    {{{"name", "github"}, {"state", "connected"}}, {{"name", "slack"}, {"state", "disconnected"}}}}});
    if (op == "load") {
        long running = running_count(state);
        // Made up from the number of running services, so it moves with starts and stops: the
        // default two give 16 percent and 660 MB.
        return ok({{"cpu_percent", 2 + 7 * running}, {"memory_mb", 180 + 240 * running}});
    }
    if (op == "spend") return ok({{"currency", "USD"}, {"month_to_date", 12.4}, {"budget", 50}});
    if (op == "access")
        return ok({{"users", {{{"name", "ada"}, {"role", "owner"}}, {{"name", "bo"}, {"role", "viewer"}}}}});
    return fail("unknown_operation", "unknown operation " + json_text(op));  // not reached
}

// Arguments and lookups are checked before anything is changed, so an error result means that the
// state is untouched.
static op_result acting_op(app_state &state, const std::string &op, const json &args) {
    if (op == "start_service" || op == "stop_service" || op == "restart_service") {
        const std::string *name = string_arg(args, "service");
        if (!name) return missing("service");
        service *sv = find_service(state, *name);
        if (!sv) return fail("not_found", "no service named " + json_text(*name));
        // The old status is kept because the branches overwrite it, and both the counters and
        // "changed" depend on it.
        bool was = sv->running;
        if (op == "start_service") {
            sv->starts += !was;
            sv->running = true;
        } else if (op == "stop_service") {
            // Adds 1 only if the service was running, so stopping a stopped one leaves the count
            // alone.
            sv->stops += was;
            sv->running = false;
        } else {
            // Counts as a restart even from stopped, and starts does not move.
            sv->restarts++;
            sv->running = true;
        }
        // Logged even when the status stayed the same. Starting web while it runs leaves starts at
        // 1 and gives changed false, yet acts goes up, which is why acted is true below.
        record_act(state, op, sv->name);
        json value = service_json(*sv);
        value["changed"] = op == "restart_service" || was != sv->running;
        return {value, false, true};
    }
    if (op == "open_console") {
        const std::string *name = string_arg(args, "service");
        if (!name) return missing("service");
        service *sv = find_service(state, *name);
        if (!sv) return fail("not_found", "no service named " + json_text(*name));
        // The counter moves on with each console and closing one does not lower it, so a closed
        // console's id is not handed out again. It is saved with the state, so this holds across a
        // restart too.
        console_entry c{"console-" + std::to_string(state.next_console++), sv->name};
        state.consoles.push_back(c);
        record_act(state, op, c.id);
        return {{{"id", c.id}, {"service", c.service}}, false, true};
    }
    if (op == "close_console") {
        const std::string *id = string_arg(args, "console");
        if (!id) return missing("console");
        for (size_t i = 0; i < state.consoles.size(); i++) {
            if (state.consoles[i].id != *id) continue;
            // The erase shifts the later entries down, which is harmless because the loop is left
            // right away. id points into args, not into the erased entry, so it can still be used
            // below.
            state.consoles.erase(state.consoles.begin() + i);
            record_act(state, op, *id);
            return {{{"id", *id}, {"closed", true}}, false, true};
        }
        return fail("not_found", "no console named " + json_text(*id));
    }
    if (op == "send_message") {
        const std::string *id = string_arg(args, "session");
        if (!id) return missing("session");
        const std::string *text = string_arg(args, "text");
        if (!text) return missing("text");
        session *se = find_session(state, *id);
        if (!se) return fail("not_found", "no session named " + json_text(*id));
        se->transcript.push_back({"user", *text});
        // Drops the oldest message once there are more than TRANSCRIPT_KEEP, so "messages" in the
        // answer stops at 200 while "seq" goes on rising.
        if (se->transcript.size() > TRANSCRIPT_KEEP) se->transcript.erase(se->transcript.begin());
        record_act(state, op, se->id);
        return {{{"session", se->id}, {"messages", se->transcript.size()}, {"seq", state.acts}}, false, true};
    }
    return fail("unknown_operation", "unknown operation " + json_text(op));  // not reached
}

op_result run_operation(app_state &state, const std::string &op, const json &args) {
    // Refuses a list, string or number even for operations that take no arguments. Null passes,
    // and operations that need an argument then report it as missing.
    if (!args.is_null() && !args.is_object()) return fail("bad_arguments", "arguments must be an object");
    if (is_read_operation(op)) return read_op(state, op, args);
    if (is_acting_operation(op)) return acting_op(state, op, args);
    return fail("unknown_operation", "unknown operation " + json_text(op));
}

// ---- the state file -------------------------------------------------------

int state_load(const std::string &path, app_state *state, std::string *why) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // A missing file is the normal first run, so it gives 0 without a reason and leaves *state
        // alone for the caller to fill.
        if (errno == ENOENT) return 0;
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    // fread returns 0 both at the end and on an error, so the flag tells them apart. It has to be
    // read before fclose ends the stream.
    int bad = std::ferror(f);
    std::fclose(f);
    if (bad) {
        *why = path + ": read error";
        return -1;
    }
    // The false turns exceptions off: bad text, an empty file included, comes back as a discarded
    // value that is tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        *why = path + ": not JSON";
        return -1;
    }
    std::string what;
    if (!state_from_json(j, state, &what)) {
        *why = path + ": " + what;
        return -1;
    }
    return 1;
}

int state_save(const std::string &path, const app_state &state, std::string *why) {
    // The temporary file sits beside the real one, so the rename stays within one directory, and
    // the process id keeps two processes from writing to the same one.
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    std::string text = json_text(state_to_json(state)) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = tmp + ": " + std::strerror(errno);
        return 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done. A call interrupted
        // by a signal before it wrote anything is simply repeated.
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            *why = tmp + ": " + std::strerror(errno);
            // Comes after the message is built, because close and unlink may overwrite errno.
            close(fd);
            unlink(tmp.c_str());
            return 0;
        }
        done += size_t(w);
    }
    close(fd);
    // rename replaces the old file in one step, so a reader opening path finds the old file or the
    // new one, not a mix of both.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *why = path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}
