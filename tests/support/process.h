// Runs a program as a real process for a test: arguments, a clean environment of the test's
// choosing, a working folder, optional standard input; collects standard output and standard
// error while it runs, and reports how it ended. A process still running when its Process object
// goes away is killed, so a failing test leaves no server behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavi::testing {

struct ProcessOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // "NAME=value" entries; nothing else is inherited
  std::string workDir;            // empty: the test's own working folder
  std::string input;              // written to standard input, which is then closed
};

struct ProcessResult {
  int exitCode = -1;      // the exit status, or -1 when the process ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // Wait gave up and killed the process
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts the program; false with the reason in `error` when it could not be started.
  bool Start(const ProcessOptions& opt, std::string* error = nullptr) {
    std::vector<std::string> argvStore;
    argvStore.push_back(opt.program);
    argvStore.insert(argvStore.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = opt.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2], status[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(status, O_CLOEXEC) != 0) {
      if (error) *error = "pipe failed";
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      if (error) *error = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the test process has threads.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      int e = 0;
      if (!opt.workDir.empty() && ::chdir(opt.workDir.c_str()) != 0) {
        e = errno;
      } else {
        ::execve(opt.program.c_str(), argv.data(), envp.data());
        e = errno;
      }
      // The reason goes back through the status pipe, which exec would have closed.
      [[maybe_unused]] auto n = ::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(status[1]);
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(status[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == sizeof childErr) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      reap(true);
      if (error) *error = std::string("cannot start ") + opt.program + ": " + std::strerror(childErr);
      return false;
    }
    reader_ = std::thread([this, inFd = in[1], outFd = out[0], errFd = err[0], input = opt.input] {
      pump(inFd, outFd, errFd, input);
    });
    return true;
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until `needle` appears in standard output or standard error, or the output ends, or
  // the timeout passes. True when it appeared.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos || closed_;
    }) && (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos);
  }

  // Waits for the process to end; after `timeout` it is killed and the result says so.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      if (reap(false)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        r.timedOut = true;
        reap(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
    std::lock_guard lock(mu_);
    r.out = out_;
    r.err = err_;
    return r;
  }

 private:
  bool reap(bool block) {
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      status_ = st;
      reaped_ = true;
    }
    return reaped_;
  }

  // Feeds standard input and drains both outputs until the child closes them.
  void pump(int inFd, int outFd, int errFd, std::string input) {
    size_t written = 0;
    if (input.empty()) {
      ::close(inFd);
      inFd = -1;
    } else {
      ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    }
    int fds[2] = {outFd, errFd};
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[3];
      int n = 0;
      for (int fd : fds) {
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
      }
      if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
      if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0) continue;
        if (p[i].fd == inFd) {
          ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
          if (written == input.size()) {
            ::close(inFd);
            inFd = -1;
          }
          continue;
        }
        char buf[8192];
        ssize_t r = ::read(p[i].fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (r <= 0) {
          for (int& fd : fds) {
            if (fd == p[i].fd) {
              ::close(fd);
              fd = -1;
            }
          }
        } else {
          (p[i].fd == outFd ? out_ : err_).append(buf, static_cast<size_t>(r));
        }
        cv_.notify_all();
      }
    }
    if (inFd >= 0) ::close(inFd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
};

// Runs a program to its end (killing it after `timeout`).
inline ProcessResult RunProcess(const ProcessOptions& opt,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Process p;
  std::string error;
  if (!p.Start(opt, &error)) {
    ProcessResult r;
    r.err = error;
    return r;
  }
  return p.Wait(timeout);
}

// A loopback port no one listens on just now, for a server the test starts as a process.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs `program` with `args` in `workDir`, with only the usual PATH (and `env`) in its environment.
inline ProcessResult Run(const std::string& program, std::vector<std::string> args, const std::string& workDir,
                         const std::string& input = "", std::vector<std::string> env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  env.insert(env.begin(), "PATH=/usr/bin:/bin");
  return RunProcess(ProcessOptions{program, std::move(args), std::move(env), workDir, input}, timeout);
}

// One statement through Debian's sqlite3 shell on the database file `db`, as another process would
// change it behind the program's back; answers the shell's output ("" when it failed, with the
// failure in `error` when given).
inline std::string Sqlite(const std::string& db, const std::string& statement, std::string* error = nullptr) {
  ProcessResult r = Run("/usr/bin/sqlite3", {db, statement}, "");
  if (r.exitCode != 0) {
    if (error) *error = r.err.empty() ? "sqlite3 did not run" : r.err;
    return "";
  }
  return r.out;
}

}  // namespace tavi::testing
