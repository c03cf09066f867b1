// A watcher in an event loop: its descriptor waits in poll beside a pipe, and
// another thread stops a blocked watcher without a signal.
#include <poll.h>
#include <quor/platform.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

// Waits until the watcher or the pipe has something; true when both were seen.
static bool WaitOnBoth(const char* dir) {
    int wake[2];
    if (pipe(wake) != 0) return false;
    quor::Watcher w = quor::WatchDirectory(dir, quor::WatchType::Create, false);
    if (std::FILE* f = std::fopen((std::string(dir) + "/made").c_str(), "wb")) std::fclose(f);
    if (write(wake[1], "!", 1) != 1) return false;

    bool changed = false, woken = false;
    while (!(changed && woken)) {
        pollfd fds[2] = {{w.handle, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents & POLLIN) changed = !quor::ViewChanges(&w).empty();
        char byte = 0;
        if ((fds[1].revents & POLLIN) && read(wake[0], &byte, 1) == 1) woken = true;
    }
    quor::CloseWatcher(&w);
    close(wake[0]);
    close(wake[1]);
    return changed && woken;
}

// A thread blocked in a blocking watcher is ended from outside by StopWatcher.
static bool StopFromAnotherThread(const char* dir) {
    quor::Watcher w = quor::WatchDirectory(dir, quor::WatchType::Create, true);
    bool stopped = false;
    std::thread worker([&] {
        while (!stopped) {
            for (const quor::WatchEvent& ev : quor::ViewChanges(&w)) stopped = stopped || quor::EndsWatch(ev);
        }
    });
    quor::StopWatcher(&w);   // the blocked ViewChanges returns the end event
    worker.join();
    quor::CloseWatcher(&w);  // closed once both threads are done with it
    return stopped;
}

int main() {
    char dir_template[] = "/tmp/quor-poll-example-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    const bool both = WaitOnBoth(dir);
    const bool stopped = StopFromAnotherThread(dir);
    const bool cleaned = unlink((std::string(dir) + "/made").c_str()) == 0 && rmdir(dir) == 0;
    std::printf("poll saw the watcher and the pipe: %s; a blocked watcher stopped: %s\n",
                both ? "ok" : "failed", stopped ? "ok" : "failed");
    return both && stopped && cleaned ? 0 : 1;
}
