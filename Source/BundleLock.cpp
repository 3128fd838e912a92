#include "BundleLock.h"
#include "InstallSteps.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
    // Read with a plain stream: files under /proc report a size of 0, which JUCE's
    // whole-file readers take at its word.
    juce::String bootId()
    {
        static const auto id = []
        {
            std::ifstream in ("/proc/sys/kernel/random/boot_id");
            std::string line;
            std::getline (in, line);
            return juce::String (line).trim();
        }();

        return id;
    }

    // The first line of a small file opened without following links: "<pid>" or "<pid> <boot id>".
    juce::StringArray readOwner (const juce::File& file)
    {
        const auto fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

        if (fd < 0)
            return {};

        char text[128] {};
        const auto length = read (fd, text, sizeof (text) - 1);
        close (fd);
        return length > 0 ? juce::StringArray::fromTokens (juce::String (text).upToFirstOccurrenceOf ("\n", false, false).trim(), " ", "")
                          : juce::StringArray();
    }

    int pidIn (const juce::StringArray& owner)
    {
        const auto pid = owner[0].getIntValue();
        return pid > 0 ? pid : -1;
    }

    bool isAlive (int pid)
    {
        return pid > 0 && (kill (pid, 0) == 0 || errno == EPERM);
    }

    bool ownerIsLive (const juce::StringArray& owner)
    {
        return owner.size() >= 2 && owner[1] == bootId() && isAlive (pidIn (owner));
    }
}

juce::String BundleLock::ownerFileName (const juce::String& bundleName)
{
    return BundleInstaller::lockFileName (bundleName) + ".owner";
}

BundleLock::BundleLock (const juce::File& destinationFolder, const juce::String& bundleName, const BundleInstaller::Seams& seams)
    : destination (destinationFolder),
      path (destinationFolder.getFullPathName() + "/" + BundleInstaller::lockFileName (bundleName)),
      ownerPath (destinationFolder.getFullPathName() + "/" + ownerFileName (bundleName))
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds (seams.lockWaitMilliseconds);
    auto* progress = seams.progress;

    for (;;)
    {
        auto attempt = flockUnusable ? Attempt::useOwnerFile : tryFlock();

        if (attempt == Attempt::useOwnerFile)
        {
            flockUnusable = true;
            attempt = tryOwnerFile();
        }

        if (attempt == Attempt::held || attempt == Attempt::failed)
        {
            state = attempt == Attempt::held ? State::held : State::failed;

            // A folder the user may not write to is the common case, and is said so.
            if (state == State::failed)
                reason = (error == EACCES || error == EPERM || error == EROFS
                              ? "cannot write to " + destination.getFullPathName()
                              : "cannot lock " + destination.getFullPathName() + "/" + bundleName)
                         + ": " + InstallSteps::causeOf (error);

            break;
        }

        if (progress != nullptr && progress->waitingForPid.exchange (holder) == 0)
        {
            progress->waitingSince = juce::Time::getMillisecondCounter();
            progress->waitedForPid = holder;
        }

        if (progress != nullptr && progress->stopRequested)
        {
            state = State::stopped;
            break;
        }

        if (std::chrono::steady_clock::now() >= deadline)
        {
            state = State::busy;
            break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    if (progress != nullptr)
        progress->waitingForPid = 0;
}

BundleLock::~BundleLock()
{
    release();
}

BundleLock::Attempt BundleLock::tryFlock()
{
    const auto lockPath = path.getFullPathName().toRawUTF8();

    for (;;)
    {
        // Kept open while waiting: the next try takes the lock on the same file.
        if (fd < 0)
        {
            fd = open (lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            error = fd < 0 ? errno : 0;
            writable = fd >= 0;

            // Another user's lock file can still be locked through a read-only descriptor.
            if (fd < 0 && error == EACCES)
            {
                fd = open (lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

                if (fd < 0 && errno != ENOENT)
                    error = errno;
            }
        }

        if (fd < 0)
        {
            if (error == ENOENT || error == ENOTDIR || error == EROFS || access (destination.getFullPathName().toRawUTF8(), W_OK) != 0)
                return Attempt::failed;

            return Attempt::useOwnerFile;
        }

        if (flock (fd, LOCK_EX | LOCK_NB) != 0)
        {
            const auto flockError = errno;

            if (flockError == EINTR)
                continue;

            if (flockError == EWOULDBLOCK)
            {
                holder = pidIn (readOwner (path));
                return Attempt::busy;
            }

            close (fd);
            fd = -1;
            return Attempt::useOwnerFile;
        }

        // The holder before us removes the file as it finishes; a lock on a removed
        // file guards nothing, so take the one that now stands at the path.
        struct stat held {}, named {};

        if (fstat (fd, &held) != 0 || lstat (lockPath, &named) != 0
            || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        {
            close (fd);
            fd = -1;
            continue;
        }

        // An installer that could not use flock may hold the bundle through the owner file.
        if (const auto owner = readOwner (ownerPath); ownerIsLive (owner))
        {
            holder = pidIn (owner);
            flock (fd, LOCK_UN);
            return Attempt::busy;
        }

        if (writable)
        {
            const auto pid = juce::String (getpid()) + "\n";

            if (ftruncate (fd, 0) == 0)
                [[maybe_unused]] const auto written = pwrite (fd, pid.toRawUTF8(), pid.getNumBytesAsUTF8(), 0);
        }

        return Attempt::held;
    }
}

BundleLock::Attempt BundleLock::tryOwnerFile()
{
    const auto ownerFile = ownerPath.getFullPathName().toRawUTF8();

    for (;;)
    {
        const auto ownerFd = open (ownerFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);

        if (ownerFd >= 0)
        {
            const auto text = juce::String (getpid()) + " " + bootId() + "\n";
            const auto written = write (ownerFd, text.toRawUTF8(), text.getNumBytesAsUTF8());
            const auto closed = close (ownerFd);

            if (written != (ssize_t) text.getNumBytesAsUTF8() || closed != 0)
            {
                error = written < 0 ? errno : EIO;
                unlink (ownerFile);
                return Attempt::failed;
            }

            ownerFileHeld = true;

            // Taken while another installer holds the flock: give way to it.
            if (flockHeldElsewhere())
            {
                release();
                holder = pidIn (readOwner (path));
                return Attempt::busy;
            }

            return Attempt::held;
        }

        if (errno != EEXIST)
        {
            error = errno;
            return Attempt::failed;
        }

        const auto owner = readOwner (ownerPath);

        if (ownerIsLive (owner))
        {
            holder = pidIn (owner);
            return Attempt::busy;
        }

        // Left by a process that is gone, or from before the last boot.
        if (unlink (ownerFile) != 0 && errno != ENOENT)
        {
            error = errno;
            return Attempt::failed;
        }
    }
}

bool BundleLock::flockHeldElsewhere() const
{
    const auto probe = open (path.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

    if (probe < 0)
        return false;

    const auto held = flock (probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close (probe);
    return held;
}

void BundleLock::release()
{
    if (fd >= 0)
    {
        if (state == State::held)
            unlink (path.getFullPathName().toRawUTF8());

        close (fd);
        fd = -1;
    }

    if (ownerFileHeld)
    {
        unlink (ownerPath.getFullPathName().toRawUTF8());
        ownerFileHeld = false;
    }
}
