// The programs that the demo starts (the stand-in app, the relay), with pipes
// to the streams it reads or writes. Nothing here waits on its own: the demo's
// single poll loop reads the pipes and decides what to wait for.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct child {
    std::string path;      // the program, for messages
    pid_t pid = -1;        // -1 before the start and once reaped
    int status = -1;       // the wait status once reaped, -1 before
    int to_in = -1;        // write end of its standard input; -1 when not piped or closed
    int from_out = -1;     // read end of its standard output; -1 when not piped or at its end
    int from_err = -1;     // read end of its standard error; -1 at its end
    std::string out_part;  // bytes of standard output after the last newline
    std::string err_part;  // the same for standard error
};

// The environment for the children: the demo's own, without any variable
// whose name starts with one of `drop`, plus `add` ("NAME=value" each).
std::vector<std::string> child_environment(const std::vector<std::string> &drop, const std::vector<std::string> &add);

// Starts `path` with `args` (argv[1] on) and `env`. Standard error is always a
// pipe; standard input and output are pipes when asked, else /dev/null. When
// the demo dies the child gets SIGTERM (Linux), so a killed demo leaves no
// app behind. Returns 1, or 0 with *why set (the child is then not started).
int start_child(child *c, const std::string &path, const std::vector<std::string> &args,
                const std::vector<std::string> &env, bool pipe_in, bool pipe_out, std::string *why);

// Reads what is there on *fd without blocking and appends each complete line
// (without its newline) to *lines. At the end of the stream the descriptor is
// closed and set to -1, and an unfinished last line is taken as a line.
void read_lines(int *fd, std::string *part, std::vector<std::string> *lines);

// Writes the line and a newline to the child's standard input, waiting as
// needed. Returns 1, or 0 when the child no longer reads it.
int write_line(child *c, const std::string &line);

// Closes the child's standard input: its end of input.
void close_input(child *c);

// Reaps the child if it has ended. Returns 1 once it has been reaped.
int reaped(child *c);

// Ends a child that is still running: `sig` first, SIGKILL after `grace_ms`;
// closes every pipe and reaps it.
void end_child(child *c, int sig, int grace_ms);

// "exit status N" or "killed by signal N" for a wait status.
std::string describe_status(int status);
