// Helpers for driving the relay's pieces in-process: a clean slate between
// tests, a channel made of a socket pair, and capture of what the relay writes
// to its standard output and standard error.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Puts every piece of process-wide relay state back to its start-up value.
void reset_relay_state();

// What fn wrote to descriptors 1 and 2.
struct captured {
    std::string out;
    std::string err;
};
captured capture(const std::function<void()> &fn);

// Makes the relay's channel one end of a socket pair and returns the other
// end (the app's side), non-blocking.
int fake_channel();
// Everything readable on fd right now.
std::string drain(int fd);

// What a relay-made line is: a tool error's code, "-32000 " and the code of
// a JSON-RPC error that carries one, another error's code, or "result".
std::string refusal_code(const std::string &line);

// The lines of a text that ends in a newline.
std::vector<std::string> lines(const std::string &text);
