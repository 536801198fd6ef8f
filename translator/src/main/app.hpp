// The process entry: start-up in a fixed order, the long-lived tasks, the
// wait for the first of them or SIGINT, and the stop.
#pragma once

#include <functional>  // std::function
#include <string>      // std::string
#include <vector>      // std::vector

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task_group.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

// One long-lived task: its name in the outcome line, its body, and the
// group that cancels it (none: a group of the tasks given alone).
struct TaskSpec {
  std::string name;
  std::function<boost::asio::awaitable<Result<void>>()> body;
  TaskGroup* group = nullptr;
};

// What ended the wait.
struct Outcome {
  enum class Kind { Signal, Ok, Failed, Panicked };
  Kind kind = Kind::Signal;
  std::string task;
  std::string err;
  int signal = 0;  // Signal: SIGINT or SIGTERM
};

// Starts the tasks in order on `io` (run by other threads), then installs the
// SIGINT and SIGTERM handlers and blocks until the first task ends or one of
// the signals arrives.
Outcome supervise(boost::asio::io_context& io, std::vector<TaskSpec> tasks);

// Logs the outcome line on the main target.
void log_outcome(const Outcome& o);

// 0 after a signal or a task's success, 1 when a task failed.
int exit_status(const Outcome& o);

// "Error: ..." then "Caused by:" and the causes, as written to standard error.
std::string format_report(const Error& e);

// The whole process; returns the exit status.
int run(int argc, char** argv);

}  // namespace tessaline::translator
