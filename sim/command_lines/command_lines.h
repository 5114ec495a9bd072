#pragma once
// The command input of a simulator program: lines on the standard input, read until a
// command says "quit", the input ends, or SIGINT or SIGTERM arrives.
//
//   velt_sim::CommandLines input;   // first, before any thread starts
//   ... start the simulator, print where it can be reached ...
//   input.Run([&](const std::string& line) { return Command(sim, line); });
#include <functional>
#include <string>

namespace velt_sim {

class CommandLines {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread (threads started later inherit it), so
    // that they end Run instead of the process.
    CommandLines();
    ~CommandLines();
    CommandLines(const CommandLines&) = delete;
    CommandLines& operator=(const CommandLines&) = delete;

    // Hands each line (without its line feed) to the handler until it returns false, the
    // input ends or one of the two signals arrives.
    void Run(const std::function<bool(const std::string&)>& handler);

  private:
    int signalFd = -1;
};

}  // namespace velt_sim
