/*
 * Builds a null-terminated argument array over the caller's strings, spawns the child with this
 * process's environment and leaves a detached thread to wait for it, so the caller is not held up
 * while the opener runs.
 */
#include "QV_API_Gui/SystemOpener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace Kelvara {

bool startProgram(const std::vector<std::string>& arguments, std::string& error)
{
    if (arguments.empty()) {
        error = "no program given";
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of reporting it through errno, so code
    // goes straight to strerror.
    const int code = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (code != 0) {
        error = std::strerror(code);
        return false;
    }
    // An opener hands over to the desktop and ends soon; reaping it keeps no zombie behind.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt waitpid before the child has ended; only that case is retried.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool openFileOrUrl(const std::string& target, std::string& error)
{
#ifdef __APPLE__
    return startProgram({"open", target}, error);
#else
    return startProgram({"xdg-open", target}, error);
#endif
}

} // namespace Kelvara
