// iconv-cn's guards of the process and its output file.
//
// -o FILE is written into a temporary file in FILE's own directory, which
// replaces FILE by a rename only when the whole run succeeded: a run that
// fails, or is stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE, leaves FILE as
// it was and removes its temporary file. The rename keeps FILE's name on one
// file system, so FILE always holds either the old text or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.h"

namespace cli {

namespace {

// The temporary file, for the signal handler: set only while the file exists
// under that name, with the signals blocked, so the handler never removes a
// file that is not ours.
char temp_path[PATH_MAX];
volatile sig_atomic_t temp_live = 0;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_temp_and_die(int sig)
{
    if (temp_live) {
        unlink(temp_path);
    }
    // SA_RESETHAND put the default action back; the signal, blocked while the
    // handler runs, takes it on return, so the run ends as it would have.
    raise(sig);
}

void install_cleanup()
{
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal ignored when the run began (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction sa = {};
        sa.sa_handler = remove_temp_and_die;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void block_cleanup(bool block, sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CLEANUP_SIGNALS) {
        sigaddset(&set, sig);
    }
    sigprocmask(block ? SIG_BLOCK : SIG_SETMASK, block ? &set : old, block ? old : nullptr);
}

void remove_temp()
{
    sigset_t old;
    block_cleanup(true, &old);
    if (temp_live) {
        unlink(temp_path);
        temp_live = 0;
    }
    block_cleanup(false, &old);
}

}  // namespace

bool guard_process()
{
    // The converter loads code from a directory its user names and writes any
    // file it is told to: with another user's rights that is theirs to lose.
    // AT_SECURE also covers file capabilities.
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
        fprintf(stderr, "%s: refusing to run set-user-ID or set-group-ID\n", PROG);
        return false;
    }
    // A closed descriptor would be taken by the next file opened, and
    // messages or output meant for it would land there. /dev/null fills it
    // the wrong way round, so that it still fails as a closed one would:
    // standard input open for writing only, the others for reading only.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got != fd) {
            return false;  // nothing can be said: standard error may be the one missing
        }
    }
    return true;
}

bool open_output_file(output_stream *out, const char *target)
{
    out->name = target;
    out->temp = false;
    struct stat sb;
    const bool exists = stat(target, &sb) == 0;
    if (exists && !S_ISREG(sb.st_mode)) {
        // A device, FIFO or terminal has no contents to keep: written directly.
        out->fd = open(target, O_WRONLY | O_CLOEXEC);
        if (out->fd < 0) {
            fprintf(stderr, "%s: cannot open %s: %s\n", PROG, target, strerror(errno));
            return false;
        }
        return true;
    }
    // Only a file the user may write is replaced, as opening it would allow.
    if (exists && access(target, W_OK) != 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", PROG, target, strerror(errno));
        return false;
    }
    // The file a symbolic link names is the one replaced, not the link.
    if (!exists || realpath(target, out->target) == nullptr) {
        if (strlen(target) >= sizeof out->target) {
            fprintf(stderr, "%s: cannot open %s: %s\n", PROG, target, strerror(ENAMETOOLONG));
            return false;
        }
        strcpy(out->target, target);
    }
    const char *slash = strrchr(out->target, '/');
    const int dir_len = slash != nullptr ? static_cast<int>(slash - out->target) : 1;
    const char *dir = slash != nullptr ? out->target : ".";
    sigset_t old;
    block_cleanup(true, &old);
    install_cleanup();
    const int n = snprintf(temp_path, sizeof temp_path, "%.*s/.iconv-cn.XXXXXX", dir_len, dir);
    if (n > 0 && static_cast<size_t>(n) < sizeof temp_path) {
        out->fd = mkostemp(temp_path, O_CLOEXEC);
    } else {
        out->fd = -1;
        errno = ENAMETOOLONG;
    }
    const int e = errno;
    temp_live = out->fd >= 0;
    block_cleanup(false, &old);
    if (out->fd < 0) {
        fprintf(stderr, "%s: cannot create a temporary file beside %s: %s\n", PROG, target,
                strerror(e));
        return false;
    }
    out->temp = true;
    // The new file takes the old one's owner (where the user may give it) and
    // mode, or the mode a new file would have.
    mode_t mode;
    if (exists) {
        // Another owner is not ours to give (EPERM): the file then stays the user's.
        (void)!fchown(out->fd, sb.st_uid, sb.st_gid);
        mode = sb.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(out->fd, mode) != 0) {
        fprintf(stderr, "%s: cannot set the mode of %s: %s\n", PROG, temp_path, strerror(errno));
        close_output_file(out, false);
        return false;
    }
    return true;
}

bool close_output_file(output_stream *out, bool keep)
{
    if (out->fd < 0) {
        return false;
    }
    bool ok = true;
    // A write error of a network file system may first show at fsync or close.
    if (keep && out->temp && fsync(out->fd) != 0 && errno != EINVAL) {
        ok = false;
    }
    if (close(out->fd) != 0) {
        ok = false;
    }
    const int e = errno;
    out->fd = -1;
    if (keep && !ok && !out->failed) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(e));
    }
    if (!out->temp) {
        return ok;
    }
    if (keep && ok) {
        sigset_t old;
        block_cleanup(true, &old);
        if (rename(temp_path, out->target) == 0) {
            temp_live = 0;
        } else {
            fprintf(stderr, "%s: cannot replace %s: %s\n", PROG, out->name, strerror(errno));
            ok = false;
        }
        block_cleanup(false, &old);
    }
    remove_temp();
    out->temp = false;
    return ok;
}

}  // namespace cli
