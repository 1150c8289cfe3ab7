/*
 * Writes a mosquitto configuration into a temporary folder, makes a password file with
 * mosquitto_passwd when an account is given, then runs the broker as a child process whose stdout
 * and stderr both append to broker.log in that folder. Start spawns the broker and polls until a
 * test client can connect or the process has ended. Stop sends SIGTERM and reaps the child, so the
 * broker can be started again on the same port and configuration. Output reads the shared log, so
 * it shows the password tool's errors as well as the broker's.
 */
#include "support/mosquitto_broker.h"
#include "support/test_client.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so each child gets this process's environment, PATH included.
extern char** environ;

namespace x10test {
namespace {

// Debian installs the broker in /usr/sbin, which is not on every user's path.
std::string program(const char* name, const char* sbin)
{
    // When the fixed path is not executable, the bare name is returned and posix_spawnp looks it
    // up on PATH.
    return ::access(sbin, X_OK) == 0 ? sbin : name;
}

// `args` is taken by value so that data() gives the non-const char* that argv needs.
pid_t spawn(std::vector<std::string> args, const std::string& output)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened for appending and 2 is made a copy of it, so the password tool and
    // every broker run add to one log.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 when the spawn itself fails; a program that starts and then fails shows in its exit
    // status or its log.
    return rc == 0 ? pid : -1;
}

}  // namespace

MosquittoBroker::MosquittoBroker(Account account) : port_(FreePort())
{
    const std::string dir = dir_.path().toStdString();
    std::ofstream config(dir + "/mosquitto.conf");
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence false\n"
           << "set_tcp_nodelay true\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    // As root the broker would drop to its own user and could not read the files here.
    if (::geteuid() == 0)
        config << "user root\n";
    // Anonymous brokers need no password file, so the constructor ends here.
    if (account.user.empty()) {
        config << "allow_anonymous true\n";
        return;
    }
    config << "allow_anonymous false\npassword_file " << dir << "/passwords\n";
    // -b takes the password from the command line and -c creates the file, replacing any that is
    // there.
    const pid_t pid = spawn({program("mosquitto_passwd", "/usr/bin/mosquitto_passwd"), "-b", "-c", dir + "/passwords",
                             account.user, account.password},
                            dir + "/broker.log");
    int status = 0;
    // Any of: no process, waitpid failing, an abnormal end, or a nonzero exit makes the
    // constructor throw with the log attached.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("mosquitto_passwd failed: " + Output());
}

MosquittoBroker::~MosquittoBroker()
{
    Stop();
}

bool MosquittoBroker::Start(std::chrono::milliseconds timeout)
{
    // Already running: nothing is spawned again.
    if (pid_ > 0)
        return true;
    const std::string dir = dir_.path().toStdString();
    pid_ = spawn({program("mosquitto", "/usr/sbin/mosquitto"), "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    if (pid_ <= 0)
        return false;
    return WaitUntil(
        [this] {
            int status = 0;
            // If the broker exited, the wait stops early, and the `pid_ > 0` test below turns that
            // into false.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // ended: the reason is in its output
                return true;
            }
            // A fresh client for each look, so a failed connection attempt leaves nothing behind
            // for the next one.
            TestClient probe;
            return probe.Connect(port_);
        },
        timeout) && pid_ > 0;
}

void MosquittoBroker::Stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Reset so that Start can spawn again and the destructor's Stop does nothing.
    pid_ = -1;
}

std::string MosquittoBroker::Output() const
{
    // A missing log gives an empty string.
    std::ifstream in(dir_.filePath("broker.log").toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace x10test
