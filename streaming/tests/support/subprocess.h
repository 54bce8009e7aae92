// Running a program for a test: arguments, environment changes, standard
// input, and its captured output and exit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::string input;                                      // written to standard input, which then closes
  std::chrono::milliseconds timeout{20000};               // then SIGKILL
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child process with pipes on its three standard streams, killed when
// dropped if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void write_stdin(const std::string& data);
  void close_stdin();
  void kill(int sig);
  // Waits for the child to end; nullopt on time-out. Collects its output.
  std::optional<RunResult> wait(std::chrono::milliseconds timeout);
  // Reads standard error until `needle` appears or the time runs out; returns
  // what was read so far.
  std::string read_err_until(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  void pump(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool done_ = false;
  RunResult result_;
};

// A forked copy of the test process that runs `body`, which should not
// return (it ends the child its own way; a return exits with status 99).
// For tests of what a process leaves behind when it dies: the child must
// make its own connections, sharing none with the test. -1 when fork failed.
int fork_child(const std::function<void()>& body);
// How the forked child `pid` ended, waiting at most `within`: its status as
// waitpid gives it; nullopt when it did not end in time (it is killed then).
std::optional<int> child_status(int pid, std::chrono::milliseconds within);

}  // namespace testsupport
