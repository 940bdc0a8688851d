/*
 * Runs every spawn on the keeper thread, so the parent-death signal that setpriv sets follows that
 * thread's life. Spawn hands a job to Keep through job_ and jobDone_ under mutex_. The destructor
 * sets end_, wakes the keeper and joins it; Keep runs a pending job before it looks at end_.
 */
#include "platform/tunnels/TiedSpawner.h"

#include <utility>

namespace rideze {

TiedSpawner::TiedSpawner() : keeper_([this] { Keep(); }) {}

TiedSpawner::~TiedSpawner() {
    {
        std::lock_guard lock(mutex_);
        end_ = true;
    }
    wake_.notify_all();
    keeper_.join();
}

QString TiedSpawner::Setpriv() {
    return QStringLiteral("/usr/bin/setpriv");
}

SpawnRequest TiedSpawner::Tied(const SpawnRequest& request, const QString& signal) {
    SpawnRequest tied = request;
    // The signal survives the exec down to the program (none of them is set-id).
    tied.program = Setpriv();
    tied.argv0.clear();
    // For example, pppd with arguments a b and signal TERM becomes setpriv --pdeathsig TERM --
    // pppd a b.
    tied.arguments =
        QStringList{QStringLiteral("--pdeathsig"), signal, QStringLiteral("--"), request.program} +
        request.arguments;
    return tied;
}

std::shared_ptr<ChildProcess> TiedSpawner::Spawn(const SpawnRequest& request, const QString& signal,
                                                 int* error) {
    const SpawnRequest tied = Tied(request, signal);
    std::shared_ptr<ChildProcess> spawned;
    std::unique_lock lock(mutex_);
    // One start at a time: the keeper runs one job.
    wake_.wait(lock, [this] { return !job_; });
    // The job captures spawned and error by reference, which holds only because Spawn waits below
    // until the keeper has run it.
    job_ = [&] { spawned = SpawnProcess(tied, error); };
    jobDone_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return jobDone_; });
    job_ = nullptr;
    wake_.notify_all();
    return spawned;
}

void TiedSpawner::Keep() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return end_ || (job_ && !jobDone_); });
        if (job_ && !jobDone_) {
            job_();
            jobDone_ = true;
            wake_.notify_all();
            continue;
        }
        if (end_) {
            return;
        }
    }
}

}  // namespace rideze
