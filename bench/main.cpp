// quillmont-bench: the relay against socat and a direct connection, under the
// same client load and the same app peer. Prints a table and BENCH lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench.h"

// Turns the command line into a list of scenarios and a list of paths, runs each chosen scenario
// for a number of rounds with the paths taking turns, and prints medians, ratios and targets.
// Results travel through three file-level variables: paths, results (same index as paths) and
// verdict. main must fill paths and size results before the first run, because fig, row and report
// index them without further setup. The report functions reduce stored rounds to medians, and
// judge adds to verdict on the way, so report has to run once, after the last round.
enum scenario_kind { LATENCY, PIPELINED, PUSH, BURST, IDLE };

// For a pipelined scenario, window is the limit already cut down by the byte budget, not the raw
// --window value. run passes on only the fields that the kind needs, so size means nothing to the
// latency, burst and idle kinds.
struct scenario {
    std::string name;
    scenario_kind kind;
    size_t size = 0;  // line size (pipelined, push)
    long count = 0;   // calls, notifications or lines
    long window = 1;  // calls in flight at most
};

struct options {
    std::string relay;
    std::string socat = "socat";
    std::vector<std::string> wrap;
    std::vector<std::pair<std::string, std::string>> also;  // name, binary
    int rounds = 5;
    // Reaches the volumes through scaled() alone; the burst and idle counts are fixed and ignore
    // it.
    double scale = 1.0;
    long window = 200;
    size_t window_bytes = 16u << 20;
    std::vector<std::string> only;
    // Holds path_kind values, which main also uses as indexes into the global paths.
    std::vector<int> paths = {PATH_RELAY, PATH_SOCAT, PATH_DIRECT};
    int timeout_s = 60;
    bool verbose = false;
};

// A path under test: the relay, socat, the direct connection, and any
// other relay builds given with --also (measured side by side with the first).
struct path_def {
    std::string name;
    int kind;
    // main copies this into bench_setup::relay before each run; the entries for socat and direct
    // leave it empty.
    std::string binary;  // for relays
};
// The first three entries must stay in path_kind order, since PATH_RELAY, PATH_SOCAT and
// PATH_DIRECT are used directly as indexes here and into each row of figures. Entries from
// PATH_COUNT on are the --also builds.
static std::vector<path_def> paths;

// Every round of one scenario on one path, by path index.
using rounds_of = std::vector<round_result>;
// The outer index matches paths. A scenario that never ran on a path has no key in its map, which
// fig turns into NAN.
static std::vector<std::map<std::string, rounds_of>> results;

// Empty pieces are dropped, so "a,,b" gives two items and an empty string gives none. There is no
// quoting: a --wrap command is cut at each space.
static std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    // The end position itself is still allowed: there find gives npos, e becomes the size, nothing
    // is added, and at moves past the end, which stops the loop.
    while (at <= s.size()) {
        size_t e = s.find(sep, at);
        if (e == std::string::npos) e = s.size();
        if (e > at) out.push_back(s.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

// Does not return. parse relies on that, since it carries on after calling it as if the argument
// had been good.
static void usage() {
    fprintf(stderr, "usage: quillmont-bench --relay PATH [options]\n"
                    "  --socat PATH        socat binary (default: socat from PATH)\n"
                    "  --rounds N          rounds per figure (default 5); each figure is the median\n"
                    "  --quick             3 rounds and a quarter of the volume\n"
                    "  --scale F           multiply every volume by F\n"
                    "  --only LIST         scenarios, comma-separated: latency,tput64,tput1k,tput64k,tput512k,\n"
                    "                      push64,push64k,burst20k,burst200k,idle\n"
                    "  --paths LIST        relay,socat,direct (default: all three)\n"
                    "  --also NAME=PATH    also measure another relay build, side by side (repeatable)\n"
                    "  --window N          calls in flight at most (default 200)\n"
                    "  --window-bytes B    and at most this many request bytes in flight (default 16777216)\n"
                    "  --wrap 'CMD ...'    run the relay under this command (a profiler)\n"
                    "  --timeout S         give up on a run after S seconds (default 60)\n"
                    "  --verbose           print every round\n");
    exit(2);
}

static options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the value that follows an option and moves i past it, so the loop does not read
        // the value as an option. An option at the very end with no value ends in usage.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--relay")
            o.relay = next();
        else if (a == "--socat")
            o.socat = next();
        else if (a == "--rounds")
            o.rounds = std::max(1, atoi(next().c_str()));
        else if (a == "--quick") {
            // Options apply in the order given: a --rounds or --scale after --quick overrides
            // these, while one before it is overwritten.
            o.rounds = 3;
            o.scale = 0.25;
        } else if (a == "--scale")
            o.scale = atof(next().c_str());
        else if (a == "--only")
            o.only = split(next(), ',');
        else if (a == "--paths") {
            // The first --paths item replaces the default list instead of adding to it. The order
            // given is also the order in which the paths take their turns.
            o.paths.clear();
            for (auto &p : split(next(), ',')) {
                if (p == "relay")
                    o.paths.push_back(PATH_RELAY);
                else if (p == "socat")
                    o.paths.push_back(PATH_SOCAT);
                else if (p == "direct")
                    o.paths.push_back(PATH_DIRECT);
                else
                    usage();
            }
        } else if (a == "--window")
            o.window = std::max(1L, atol(next().c_str()));
        else if (a == "--window-bytes")
            o.window_bytes = strtoull(next().c_str(), nullptr, 10);
        else if (a == "--wrap")
            o.wrap = split(next(), ' ');
        else if (a == "--also") {
            std::string v = next();
            // Cuts at the first '=', so the binary's path may contain further ones, while the name
            // may not and must not be empty.
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) usage();
            o.also.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--timeout")
            o.timeout_s = std::max(1, atoi(next().c_str()));
        else if (a == "--verbose")
            o.verbose = true;
        else
            usage();
    }
    // atof gives 0 for text that is not a number, so a mistyped --scale is refused here along with
    // zero and negative factors.
    if (o.relay.empty() || o.scale <= 0) usage();
    return o;
}

// Rounds to the nearest whole number but never goes below least, so a small scale still leaves
// enough calls to measure. With scale 0.25, 5000 becomes 1250; with 0.1 it would be 500, and a
// least of 1000 wins.
static long scaled(long n, double scale, long least) {
    return std::max(least, static_cast<long>(std::llround(static_cast<double>(n) * scale)));
}

static std::vector<scenario> scenarios(const options &o) {
    std::vector<scenario> all;
    all.push_back({"latency", LATENCY, 160, scaled(5000, o.scale, 1000), 1});
    // Each pipelined size carries about 64 MiB each way (16 MiB for 64 B lines).
    const struct {
        const char *name;
        size_t size;
        long count;
    } sizes[] = {{"tput64", 64, 262144}, {"tput1k", 1024, 65536}, {"tput64k", 65536, 1024}, {"tput512k", 524288, 128}};
    for (auto &z : sizes) {
        // The byte budget caps the window for large lines. With the defaults, 16777216 / 524288 =
        // 32 calls for tput512k, while 65536-byte lines would allow 256 and so keep the 200 of
        // --window. A budget smaller than one line still allows one call, without which nothing
        // could be sent.
        long window = std::min<long>(o.window, std::max<long>(1, static_cast<long>(o.window_bytes / z.size)));
        // At least eight windows (at full volume), so that filling and
        // draining the pipeline is a small part of the time.
        long count = std::max(scaled(z.count, o.scale, 16), scaled(8, o.scale, 2) * window);
        // At full volume tput64k gets max(1024, 8 * 200) = 1600 calls and tput512k max(128, 8 *
        // 32) = 256. Raising --window therefore also raises the number of calls.
        all.push_back({z.name, PIPELINED, z.size, count, window});
    }
    all.push_back({"push64", PUSH, 64, scaled(262144, o.scale, 1000), 1});
    all.push_back({"push64k", PUSH, 65536, scaled(1024, o.scale, 64), 1});
    // The burst counts are not scaled: the report labels them as 20,000 and 200,000 lines, and its
    // 200k / 20k ratio needs exactly ten times the lines.
    all.push_back({"burst20k", BURST, 0, 20000, 1});
    all.push_back({"burst200k", BURST, 0, 200000, 1});
    all.push_back({"idle", IDLE, 0, 1, 1});
    // The filter keeps the order of the list above, whatever the order in --only. A name that
    // matches no scenario selects nothing.
    if (o.only.empty()) return all;
    std::vector<scenario> picked;
    for (auto &sc : all)
        if (std::find(o.only.begin(), o.only.end(), sc.name) != o.only.end()) picked.push_back(sc);
    return picked;
}

// The relay binary is not a parameter: s->relay must already hold the build to run.
static round_result run(bench_setup *s, const scenario &sc, int kind) {
    switch (sc.kind) {
    case LATENCY:
        return run_latency(s, kind, sc.count);
    case PIPELINED:
        return run_pipelined(s, kind, sc.size, sc.count, sc.window);
    case PUSH:
        return run_push(s, kind, sc.size, sc.count);
    case BURST:
        return run_burst(s, kind, sc.count);
    case IDLE:
        return run_idle(s, kind);
    }
    // Reached only for a kind outside the enum; the default result has ok false, so the caller
    // counts it as a failed run.
    return {};
}

// ---- figures ----------------------------------------------------------------

static double median(std::vector<double> v) {
    // NAN stands for "no figure" throughout the report: num prints it as "-", bench_line leaves it
    // out, judge does not count it, and a ratio built on it is NAN again.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // For an even count the two middle values are averaged: of 4 values, those at indexes 1 and 2.
    // The vector is a copy, so sorting does not disturb the caller's order.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median over the rounds that went well of one figure of one scenario.
template <class F> static double fig(size_t path, const std::string &name, F &&pick) {
    if (path >= results.size()) return NAN;
    // find is used instead of operator[], so that asking for a figure never adds an empty scenario
    // to the results.
    auto it = results[path].find(name);
    if (it == results[path].end()) return NAN;
    std::vector<double> v;
    for (auto &r : it->second) {
        if (!r.ok) continue;
        double x = pick(r);
        // NAN has to be kept out before median sorts, because it compares false with everything
        // and would break the ordering std::sort requires.
        if (!std::isnan(x)) v.push_back(x);
    }
    return median(v);
}

static double value_of(size_t path, const std::string &name) {
    return fig(path, name, [](const round_result &r) { return r.value; });
}
static double value2_of(size_t path, const std::string &name) {
    return fig(path, name, [](const round_result &r) { return r.value2; });
}
static double cpu_per_mb(size_t path, const std::string &name) {
    // Negative CPU time means it was not measured, and a run that carried no bytes has nothing to
    // divide by. As an example, 500,000,000 ns over 100 MB gives 0.005 s/MB.
    return fig(path, name, [](const round_result &r) {
        return r.proc.cpu_ns >= 0 && r.mb > 0 ? static_cast<double>(r.proc.cpu_ns) / 1e9 / r.mb : NAN;
    });
}
static double hwm_kb(size_t path, const std::string &name) {
    return fig(path, name, [](const round_result &r) { return r.proc.hwm_kb >= 0 ? double(r.proc.hwm_kb) : NAN; });
}
// The meaning of which follows the order of the parts array in report: 0 is VmRSS, 1 RssAnon, 2
// RssFile. Change both together.
static double rss_part(size_t path, const std::string &name, int which) {
    return fig(path, name, [which](const round_result &r) {
        long v = which == 0 ? r.proc.rss_kb : which == 1 ? r.proc.anon_kb : r.proc.file_kb;
        return v >= 0 ? double(v) : NAN;
    });
}

struct verdicts {
    int pass = 0, fail = 0;
    std::vector<std::string> failed;
};
static verdicts verdict;

// Keeps fewer decimals as the value grows, so that columns stay narrow: 1234.6 prints as 1235,
// 345.67 as 345.7, 12.3456 as 12.35 and 0.01234 as 0.0123. NAN is tested first, as it would fail
// each comparison below and reach the last format.
static std::string num(double v) {
    char t[64];
    if (std::isnan(v)) return "-";
    if (std::fabs(v) >= 1000)
        snprintf(t, sizeof t, "%.0f", v);
    else if (std::fabs(v) >= 100)
        snprintf(t, sizeof t, "%.1f", v);
    else if (std::fabs(v) >= 1)
        snprintf(t, sizeof t, "%.2f", v);
    else if (v == 0)
        snprintf(t, sizeof t, "0");
    else
        snprintf(t, sizeof t, "%.3g", v);
    return t;
}

static void bench_line(const std::string &name, size_t path, double v, const char *unit) {
    if (std::isnan(v)) return;
    printf("BENCH name=%s path=%s value=%.6g unit=%s\n", name.c_str(), paths[path].name.c_str(), v, unit);
}

// A target on a value: "<= x" or ">= x". Returns "yes", "NO" or "-". Only the
// first relay's figures are counted in the verdict.
static const char *judge(const std::string &name, double v, const char *op, double limit, bool count = true) {
    // A missing figure or a null op adds neither a pass nor a failure, so the total in the last
    // line depends on which scenarios and paths were run.
    if (std::isnan(v) || !op) return "-";
    bool ok = op[0] == '<' ? v <= limit : v >= limit;
    if (count) {
        if (ok)
            verdict.pass++;
        else {
            verdict.fail++;
            verdict.failed.push_back(name);
        }
    }
    return ok ? "yes" : "NO";
}

static std::string target_text(const char *op, double limit) {
    return op ? std::string(op) + " " + num(limit) : std::string();
}

// One table row: every path's figure, then relay/socat and relay/direct with
// the target on relay/socat, then each other relay build over socat.
static void row(const std::string &name, const std::string &label, const std::vector<double> &v, const char *unit,
                const char *op = nullptr, double limit = 0) {
    // v needs one value per entry of paths. A path that was left out holds NAN, so its ratios
    // become NAN too. A relay at 30 us against socat at 20 us gives 1.5, which misses a "<= 1"
    // target.
    double rs = v[PATH_RELAY] / v[PATH_SOCAT];
    double rd = v[PATH_RELAY] / v[PATH_DIRECT];
    // Judged once and the answer kept for both the table and the BENCH line; a second counted call
    // would enter the same target in the verdict twice.
    const char *ok = judge(name + " relay/socat", rs, op, limit);
    printf("  %-22s", label.c_str());
    for (size_t k = 0; k < paths.size(); k++) printf(" %10s", num(v[k]).c_str());
    printf(" %9s %9s   %-8s %-4s", num(rs).c_str(), num(rd).c_str(), target_text(op, limit).c_str(), ok);
    for (size_t k = PATH_COUNT; k < paths.size(); k++) {
        double xs = v[k] / v[PATH_SOCAT];
        printf(" %7s %-3s", num(xs).c_str(), judge(name, xs, op, limit, false));
    }
    printf("\n");
    // The BENCH lines wait until the table row has ended, so that they do not land in the middle
    // of it.
    for (size_t k = 0; k < paths.size(); k++) bench_line(name, k, v[k], unit);
    if (!std::isnan(rs))
        printf("BENCH name=%s ratio=relay/socat value=%.4g target=%s pass=%s\n", name.c_str(), rs,
               op ? (std::string(op) + num(limit)).c_str() : "none", ok);
    if (!std::isnan(rd)) printf("BENCH name=%s ratio=relay/direct value=%.4g\n", name.c_str(), rd);
    for (size_t k = PATH_COUNT; k < paths.size(); k++) {
        double xs = v[k] / v[PATH_SOCAT];
        if (!std::isnan(xs))
            printf("BENCH name=%s ratio=%s/socat value=%.4g\n", name.c_str(), paths[k].name.c_str(), xs);
    }
}

// The column widths must match those in row. Each extra build takes 11 characters here, the same
// as the 7-wide ratio, a space and the 3-wide verdict there.
static void header(const char *title) {
    printf("\n%s\n  %-22s", title, "");
    for (auto &p : paths) printf(" %10s", p.name.c_str());
    printf(" %9s %9s   %-8s %-4s", "r/socat", "r/direct", "target", "met");
    for (size_t k = PATH_COUNT; k < paths.size(); k++) printf(" %11s", (paths[k].name + "/socat").c_str());
    printf("\n");
}

static bool has(const std::vector<scenario> &list, const std::string &name) {
    for (auto &s : list)
        if (s.name == name) return true;
    return false;
}

// Returns a pointer into list, valid only while that vector lives and does not grow, or null when
// the scenario was not selected.
static const scenario *find(const std::vector<scenario> &list, const std::string &name) {
    for (auto &s : list)
        if (s.name == name) return &s;
    return nullptr;
}

static void report(const std::vector<scenario> &list) {
    std::vector<double> v(paths.size());
    // Overwrites v for every path, including those not run, which get NAN. Each row prints what
    // the last fill left, so a fill has to come before it.
    auto fill = [&](auto &&f) {
        for (size_t k = 0; k < paths.size(); k++) v[k] = f(k);
    };
    if (has(list, "latency")) {
        header("1. Round trip, one small tools/call in flight (us; lower is better)");
        fill([](size_t k) { return value_of(k, "latency"); });
        row("latency_median", "median", v, "us", "<=", 1.0);
        fill([](size_t k) { return value2_of(k, "latency"); });
        row("latency_p99", "p99", v, "us", "<=", 1.0);
    }
    const char *tput[] = {"tput64", "tput1k", "tput64k", "tput512k"};
    // Matched by position with the names in tput.
    const double tput_target[] = {1.0, 2.5, 2.5, 2.5};
    bool any = false;
    for (int i = 0; i < 4; i++) {
        const scenario *sc = find(list, tput[i]);
        if (!sc) continue;
        // The title is printed with the first size that was selected, and not at all when none
        // was.
        if (!any) header("2. Pipelined calls, request and answer of the same size (MB/s counts both directions)");
        any = true;
        char label[64];
        snprintf(label, sizeof label, "%zu B x%ld MB/s", sc->size, sc->window);
        fill([&](size_t k) { return value_of(k, tput[i]); });
        row(std::string(tput[i]) + "_mbps", label, v, "MB/s", ">=", tput_target[i]);
        snprintf(label, sizeof label, "%zu B calls/s", sc->size);
        fill([&](size_t k) { return value2_of(k, tput[i]); });
        row(std::string(tput[i]) + "_calls", label, v, "calls/s");
    }
    const char *push[] = {"push64", "push64k"};
    const double push_target[] = {1.0, 2.5};
    any = false;
    for (int i = 0; i < 2; i++) {
        const scenario *sc = find(list, push[i]);
        if (!sc) continue;
        if (!any) header("3. App-to-client notifications pushed as fast as the app can (MB/s)");
        any = true;
        char label[64];
        snprintf(label, sizeof label, "%zu B MB/s", sc->size);
        fill([&](size_t k) { return value_of(k, push[i]); });
        row(std::string(push[i]) + "_mbps", label, v, "MB/s", ">=", push_target[i]);
        snprintf(label, sizeof label, "%zu B lines/s", sc->size);
        fill([&](size_t k) { return value2_of(k, push[i]); });
        row(std::string(push[i]) + "_lines", label, v, "lines/s");
    }
    if (has(list, "burst20k") || has(list, "burst200k")) {
        header("4. Tiny lines written in one write: ms until the app has them all");
        fill([](size_t k) { return value_of(k, "burst20k"); });
        row("burst20k_ms", "20,000 lines ms", v, "ms", "<=", 1.0);
        // Kept aside because the next fill replaces v with the 200,000-line figures, and the ratio
        // below needs both.
        std::vector<double> b20 = v;
        fill([](size_t k) { return value_of(k, "burst200k"); });
        row("burst200k_ms", "200,000 lines ms", v, "ms");
        if (has(list, "burst20k") && has(list, "burst200k")) {
            // The ratio of the medians, per path; the target is on the relay's own ratio.
            printf("  %-22s", "200k / 20k");
            for (size_t k = 0; k < paths.size(); k++) printf(" %10s", num(v[k] / b20[k]).c_str());
            // Ten times the lines should take about ten times as long if the cost per line is
            // steady. 10 ms and 110 ms give 11, which meets the target; 10 ms and 130 ms give 13,
            // which does not.
            const char *ok = judge("burst 200k/20k relay", v[PATH_RELAY] / b20[PATH_RELAY], "<=", 12);
            printf(" %9s %9s   %-8s %-4s", "", "", "<= 12", ok);
            for (size_t k = PATH_COUNT; k < paths.size(); k++)
                printf(" %7s %-3s", "", judge("", v[k] / b20[k], "<=", 12, false));
            printf("\n");
            for (size_t k = 0; k < paths.size(); k++) bench_line("burst_ratio_200k_20k", k, v[k] / b20[k], "x");
            printf("BENCH name=burst_ratio_200k_20k path=relay target=<=12 pass=%s\n", ok);
            // The same ratio of the CPU time the process spent: on a busy
            // machine it tells a cost that grows from a share of the CPU that shrinks.
            auto cpu = [](const round_result &x) { return x.proc.cpu_ns >= 0 ? double(x.proc.cpu_ns) : NAN; };
            std::vector<double> r(paths.size());
            printf("  %-22s", "200k / 20k, CPU time");
            for (size_t k = 0; k < paths.size(); k++) {
                r[k] = fig(k, "burst200k", cpu) / fig(k, "burst20k", cpu);
                printf(" %10s", num(r[k]).c_str());
            }
            printf("\n");
            for (size_t k = 0; k < paths.size(); k++) bench_line("burst_cpu_ratio_200k_20k", k, r[k], "x");
        }
    }

    // Memory and CPU: the relay builds and socat (a direct connection has no process).
    std::vector<size_t> procs;
    for (size_t k = 0; k < paths.size(); k++)
        if (paths[k].kind != PATH_DIRECT) procs.push_back(k);
    printf("\n5. Memory and CPU of the process on the path\n");
    if (has(list, "idle")) {
        printf("  %-26s", "idle after one call (KiB)");
        for (size_t k : procs) printf(" %10s", paths[k].name.c_str());
        printf("   %-8s %s\n", "target", "met");
        const char *parts[] = {"VmRSS", "RssAnon", "RssFile"};
        for (int w = 0; w < 3; w++) {
            printf("  %-26s", parts[w]);
            for (size_t k : procs) printf(" %10s", num(rss_part(k, "idle", w)).c_str());
            // Only the total has a target, 2048 KiB (2 MiB); the anonymous and file-backed parts
            // are shown to explain it.
            const char *ok = w == 0 ? judge("idle rss relay", rss_part(PATH_RELAY, "idle", w), "<", 2048) : "";
            printf("   %-8s %s\n", w == 0 ? "< 2048" : "", ok);
            for (size_t k : procs) bench_line(std::string("idle_") + parts[w], k, rss_part(k, "idle", w), "KiB");
        }
    }
    bool loads = false;
    // Latency and idle get no rows in the loop below, so the column titles are printed only when
    // some other scenario was selected.
    for (auto &sc : list) loads = loads || (sc.kind != LATENCY && sc.kind != IDLE);
    if (loads)
        printf("\n  %-10s %-8s %10s %10s %10s  %-8s %-4s %11s %8s  %-6s %s\n", "scenario", "path", "peak KiB",
               "need KiB", "over need", "target", "met", "CPU s/MB", "/socat", "target", "met");
    for (auto &sc : list) {
        if (sc.kind == LATENCY || sc.kind == IDLE) continue;
        // What the data in flight needs: the copies of the calls in flight
        // (at most those the client had written whole and not seen answered),
        // plus twice the largest line carried. Per round, then the median.
        auto need_kb = [&sc](const round_result &x) {
            // The size is raised to at least 160 because the request that starts a push is a
            // 160-byte line, larger than the 64-byte notifications of push64.
            double line = sc.kind == BURST ? double(tiny_line().size()) : double(std::max<size_t>(sc.size, 160));
            double calls = sc.kind == PIPELINED ? double(x.in_flight_max) : sc.kind == PUSH ? 1 : 0;
            double call_size = sc.kind == PIPELINED ? double(sc.size) : 160;
            // For tput64k with 200 calls in flight: (200 * 65536 + 2 * 65536) / 1024 = 12928 KiB.
            // A burst counts no calls, only twice its tiny line.
            return (calls * call_size + 2 * line) / 1024;
        };
        double cs = cpu_per_mb(PATH_SOCAT, sc.name);
        // Lines under 1024 bytes have no CPU target; their ratio to socat is still printed.
        bool cpu_target = (sc.kind == PIPELINED || sc.kind == PUSH) && sc.size >= 1024;
        for (size_t k : procs) {
            bool relay = paths[k].kind == PATH_RELAY;
            // Kind and index differ here: each relay build is judged and shows its own answer, but
            // only the one at index 0 enters the verdict.
            bool counted = k == PATH_RELAY;
            double peak = hwm_kb(k, sc.name);
            double need = relay ? fig(k, sc.name, need_kb) : NAN;
            // Takes the difference within each round and then the median, which is not the
            // difference of the two medians. Peaks of 3000, 5000 and 4000 with needs of 1000, 4000
            // and 1000 give 2000, 1000 and 3000, so 2000; the medians alone would give 4000 - 1000
            // = 3000.
            double over = relay ? fig(k, sc.name,
                                      [&](const round_result &x) {
                                          return x.proc.hwm_kb >= 0 ? double(x.proc.hwm_kb) - need_kb(x) : NAN;
                                      })
                                : NAN;
            const char *ok = relay ? judge(sc.name + " peak rss over need", over, "<=", 2048, counted) : "";
            double c = cpu_per_mb(k, sc.name);
            const char *cok =
                relay && cpu_target ? judge(sc.name + " cpu s/MB relay/socat", c / cs, "<=", 1, counted) : "";
            printf("  %-10s %-8s %10s %10s %10s  %-8s %-4s %11.3g %8s  %-6s %s\n", sc.name.c_str(),
                   paths[k].name.c_str(), num(peak).c_str(), num(need).c_str(), num(over).c_str(),
                   relay ? "<= 2048" : "", ok, c, relay ? num(c / cs).c_str() : "", relay && cpu_target ? "<= 1" : "",
                   cok);
            bench_line(sc.name + "_peak_rss", k, peak, "KiB");
            if (relay) bench_line(sc.name + "_peak_rss_over_need", k, over, "KiB");
            bench_line(sc.name + "_cpu_s_per_mb", k, c, "s/MB");
            if (relay && !std::isnan(c / cs))
                printf("BENCH name=%s_cpu_s_per_mb ratio=%s/socat value=%.4g\n", sc.name.c_str(), paths[k].name.c_str(),
                       c / cs);
        }
    }
    // Must come after the last judge call, since the counts grow while the tables are printed.
    printf("\nTargets met by the relay: %d of %d", verdict.pass, verdict.pass + verdict.fail);
    if (!verdict.failed.empty()) {
        printf("; not met:");
        for (auto &f : verdict.failed) printf(" [%s]", f.c_str());
    }
    printf("\nBENCH name=targets_met value=%d of=%d\n", verdict.pass, verdict.pass + verdict.fail);
}

// ---- main -----------------------------------------------------------------

static std::string temp_dir;

// rmdir removes only an empty directory, so any further file the bench leaves there has to be
// unlinked here first. Being an atexit handler, it runs on a return from main or on exit, not when
// a signal ends the process.
static void remove_temp() {
    if (temp_dir.empty()) return;
    unlink((temp_dir + "/console.key").c_str());
    unlink((temp_dir + "/mcp.sock").c_str());
    rmdir(temp_dir.c_str());
}

int main(int argc, char **argv) {
    // A write to a path that has closed then fails with EPIPE and becomes that run's error,
    // instead of ending the whole bench.
    signal(SIGPIPE, SIG_IGN);
    options o = parse(argc, argv);
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/qmbench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    temp_dir = dir;
    // Registered only once temp_dir is set. The string was constructed before main, so it is
    // destroyed after this handler has run.
    atexit(remove_temp);
    FILE *k = fopen((temp_dir + "/console.key").c_str(), "we");
    if (!k) return 1;
    fputs("0123456789abcdef0123456789abcdef\n", k);
    // Closing flushes the buffered line, so the file is complete before the first child starts.
    fclose(k);

    bench_setup s;
    s.dir = temp_dir;
    s.sock = temp_dir + "/mcp.sock";
    s.relay = o.relay;
    s.socat = o.socat;
    s.wrap = o.wrap;
    // The cast comes before the multiplication: in 32-bit int arithmetic, 3 seconds in nanoseconds
    // would already overflow.
    s.timeout_ns = static_cast<int64_t>(o.timeout_s) * 1000000000;

    // Path indexes 0, 1, 2 are the relay, socat and direct; other builds follow.
    paths = {{"relay", PATH_RELAY, o.relay}, {"socat", PATH_SOCAT, ""}, {"direct", PATH_DIRECT, ""}};
    for (auto &a : o.also) paths.push_back({a.first, PATH_RELAY, a.second});
    // Has to follow the last push into paths, because the run loop indexes results[k] unchecked.
    results.resize(paths.size());
    std::vector<size_t> order;
    // --paths selects among the first three only; the --also builds are added below whatever it
    // says.
    for (int kind : o.paths) order.push_back(static_cast<size_t>(kind));
    for (size_t k = PATH_COUNT; k < paths.size(); k++) order.push_back(k);

    std::vector<scenario> list = scenarios(o);
    double load[3] = {0, 0, 0};
    if (FILE *la = fopen("/proc/loadavg", "re")) {
        if (fscanf(la, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        fclose(la);
    }
    printf("quillmont-bench: %d round(s) per figure, volume x%g, %ld CPU(s), load %.2f %.2f %.2f\n", o.rounds, o.scale,
           sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    printf("relay: %s%s\n", o.wrap.empty() ? "" : "(wrapped) ", o.relay.c_str());
    for (size_t k = PATH_COUNT; k < paths.size(); k++)
        printf("%s: %s%s\n", paths[k].name.c_str(), o.wrap.empty() ? "" : "(wrapped) ", paths[k].binary.c_str());
    // Progress goes to stderr; flushing first keeps this heading ahead of it when both streams end
    // up in one place.
    fflush(stdout);

    int errors = 0;
    int64_t t_start = now_ns();
    for (auto &sc : list) {
        int64_t t_sc = now_ns();
        for (int r = 0; r < o.rounds; r++) {
            // The paths take turns, starting with a different one each round,
            // so that a burst of load elsewhere on the machine is shared out.
            for (size_t i = 0; i < order.size(); i++) {
                // With three paths, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2,
                // 0, 1.
                size_t k = order[(i + static_cast<size_t>(r)) % order.size()];
                const path_def &p = paths[k];
                // The idle scenario measures only a child's memory, and a direct connection has no
                // child.
                if (sc.kind == IDLE && p.kind == PATH_DIRECT) continue;
                // Set anew for each run, as several relay builds share one setup.
                s.relay = p.binary;
                round_result res = run(&s, sc, p.kind);
                if (!res.ok) {
                    errors++;
                    fprintf(stderr, "quillmont-bench: %s round %d via %s: %s\n", sc.name.c_str(), r + 1, p.name.c_str(),
                            res.error.c_str());
                }
                if (o.verbose)
                    fprintf(stderr, "  %-10s r%d %-8s value=%-10s value2=%-10s cpu=%.3fs hwm=%ldKiB\n", sc.name.c_str(),
                            r + 1, p.name.c_str(), num(res.value).c_str(), num(res.value2).c_str(),
                            static_cast<double>(res.proc.cpu_ns) / 1e9, res.proc.hwm_kb);
                // Failed rounds are stored too, with ok false, and fig skips them. The move comes
                // last because the messages above still read res.
                results[k][sc.name].push_back(std::move(res));
            }
        }
        fprintf(stderr, "quillmont-bench: %-10s done in %.1f s\n", sc.name.c_str(),
                static_cast<double>(now_ns() - t_sc) / 1e9);
    }
    double load_end = -1;
    if (FILE *la = fopen("/proc/loadavg", "re")) {
        if (fscanf(la, "%lf", &load_end) != 1) load_end = -1;
        fclose(la);
    }
    printf("\nAll figures are medians over %d round(s); %d run(s) failed and are left out. %.0f s in all; "
           "load %.2f at the start, %.2f at the end.\n",
           o.rounds, errors, static_cast<double>(now_ns() - t_start) / 1e9, load[0], load_end);
    printf("BENCH name=load_average start=%.2f end=%.2f cpus=%ld\n", load[0], load_end, sysconf(_SC_NPROCESSORS_ONLN));
    report(list);
    // The exit status reflects failed runs only; a missed target does not change it.
    return errors ? 1 : 0;
}
