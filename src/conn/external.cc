// Outside programs for one request. The program is started with posix_spawn,
// never through a shell: its words come from the configured command line
// only, and request data reaches it only as environment values and input.
#include "external.h"
#include "general.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "settings.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <vector>

int EXTERNAL_TIMEOUT = 60;
uint32_t EXTERNAL_OUTPUT_MAX = 64u * 1024 * 1024;

namespace {

// Where input files go until the general settings provide a directory.
// The general section's temporary directory, "/tmp" until one is set.
std::string external_tempdir() {
    std::string dir = general_section ? general_section->tempdir_get() : std::string();
    return dir.empty() ? "/tmp" : dir;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A temporary input file removed when it goes out of scope.
class TempFile {
public:
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    std::string path;
};

struct ArrayFree {
    void operator()(char** array) const { array_free(array); }
};

// The request variables as "NAME=VALUE", in name order. Names that cannot be
// environment names are left out.
std::vector<std::string> external_environment(CONNECTION_T* connection) {
    std::vector<std::string> env;
    if (!connection) return env;
    for (const auto& variable : connection->variables) {
        const std::string& name = variable.first;
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
        env.push_back(name + "=" + variable.second.c_str());
    }
    return env;
}

std::vector<char*> pointers_of(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

// Errors of posix_spawnp that mean the program itself could not be executed.
bool exec_failure(int error) {
    switch (error) {
    case ENOENT: case EACCES: case ENOEXEC: case ENOTDIR: case ELOOP: case ENAMETOOLONG: case EISDIR: case EPERM:
        return true;
    default:
        return false;
    }
}

// Starts the program with stdin and stdout on the given descriptors and no
// other descriptor of ours. 0 or an errno value.
int external_spawn(pid_t* pid, char** argv, char** envp, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The program starts with ordinary signal handling, whatever this
    // worker blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int result = posix_spawnp(pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) & 0xFF : 0; }

// Feeds the input and gathers the output until the program closes its
// output. false when the program ran over its time or output bound.
using Clock = std::chrono::steady_clock;

bool external_exchange(int output_fd, Descriptor& input, Filebuf* in, Filebuf* out, const char* command,
                       Clock::time_point deadline) {
    std::vector<char> block(BLOCKSIZE > 0 ? (size_t)BLOCKSIZE : 8192);
    uint32_t written = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            putlog(LOG_ERROR | LOG_EXTERNAL, "external program %s did not finish within %d seconds", command,
                   EXTERNAL_TIMEOUT);
            return false;
        }
        struct pollfd watch[2] = {{output_fd, POLLIN, 0}, {input.get(), POLLOUT, 0}};
        int count = input.get() >= 0 ? 2 : 1;
        int ready = poll(watch, (nfds_t)count, (int)std::min<long long>(left.count(), 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(output_fd, block.data(), block.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return true;
            if ((uint64_t)out->size + (uint64_t)got > EXTERNAL_OUTPUT_MAX) {
                putlog(LOG_ERROR | LOG_EXTERNAL, "external program %s wrote more than %u bytes", command,
                       EXTERNAL_OUTPUT_MAX);
                return false;
            }
            out->Add(block.data(), (unsigned)got);
        }
        if (count == 2 && watch[1].revents) {
            // A program that stops reading may still answer: stop feeding
            // it and go on collecting its output.
            if (watch[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                input.reset();
                continue;
            }
            size_t piece = std::min<size_t>(block.size(), in->size - written);
            ssize_t sent = send(input.get(), in->data + written, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (sent < 0) {
                input.reset();
                continue;
            }
            written += (uint32_t)sent;
            if (written >= in->size) input.reset();
        }
    }
}

// Waits for the program's end; one still running at the deadline (it closed
// its output but goes on) is killed. Returns the wait status.
int external_reap(pid_t pid, Clock::time_point deadline, bool kill_now) {
    if (kill_now) kill(pid, SIGKILL);
    int wait_status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return wait_status;
        if (Clock::now() >= deadline) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    putlog(LOG_ERROR | LOG_EXTERNAL, "external program %d still running after it closed its output; killed", (int)pid);
    kill(pid, SIGKILL);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return wait_status;
}

}  // namespace

Filebuf* external_exec(CONNECTION_T* connection, const char* command_line, Filebuf* input, int input_mode,
                       int* exit_status) {
    const char* command = command_line ? command_line : "";
    putlog(LOG_DEBUG | LOG_EXTERNAL, "executing %s", command);

    std::unique_ptr<char*, ArrayFree> words(cmdline_parse(command));
    std::vector<std::string> argv_texts;
    for (char** word = words.get(); word && *word; word++) argv_texts.push_back(*word);
    if (argv_texts.empty()) return nullptr;

    // Output through a pipe; input through a socket pair, so that writing to
    // a program that stopped reading fails instead of raising SIGPIPE.
    int output_pipe[2], input_pair[2];
    if (pipe2(output_pipe, O_CLOEXEC) != 0) return nullptr;
    Descriptor output_read(output_pipe[0]), output_write(output_pipe[1]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) return nullptr;
    Descriptor input_write(input_pair[0]), input_read(input_pair[1]);

    TempFile temp;
    if (input_mode == EXTERNAL_INPUT_FILE) {
        char path[63];
        int length = snprintf(path, sizeof path, "%s/%s", external_tempdir().c_str(), "qvXXXXXX");
        if (length < 0 || length >= (int)sizeof path) return nullptr;
        Descriptor file(mkstemp(path));
        if (file.get() < 0) return nullptr;
        temp.path = path;
        if (input && input->size && input->Save(file.get()) != (int)input->size) return nullptr;
        argv_texts.push_back(temp.path);
    }

    std::vector<char*> argv = pointers_of(argv_texts);
    std::vector<std::string> env_texts = external_environment(connection);
    std::vector<char*> envp = pointers_of(env_texts);
    pid_t pid = 0;
    int error = external_spawn(&pid, argv.data(), envp.data(), input_read.get(), output_write.get());
    if (error != 0) {
        if (!exec_failure(error)) return nullptr;
        putlog(LOG_ERROR | LOG_EXTERNAL, "cannot execute %s: %s", argv_texts[0].c_str(), strerror(error));
        if (exit_status) *exit_status = 1;
        return new Filebuf();
    }
    output_write.reset();
    input_read.reset();
    if (input_mode != EXTERNAL_INPUT_STDIN || !input || input->size == 0) input_write.reset();
    fcntl(output_read.get(), F_SETFL, fcntl(output_read.get(), F_GETFL) | O_NONBLOCK);

    auto deadline = Clock::now() + std::chrono::seconds(EXTERNAL_TIMEOUT);
    auto output = std::make_unique<Filebuf>();
    bool finished = external_exchange(output_read.get(), input_write, input, output.get(), command, deadline);
    output_read.reset();
    input_write.reset();
    int wait_status = external_reap(pid, deadline, !finished);
    if (exit_status) *exit_status = exit_code_of(wait_status);
    return finished ? output.release() : nullptr;
}
