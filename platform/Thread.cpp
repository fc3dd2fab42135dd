/*
 * Adjusts the calling thread's scheduling and name through pthread and Linux calls.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace parla::platform {

bool setCurrentThreadTimeCritical() {
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        sched_param param{};
        param.sched_priority = sched_get_priority_max(policy);
        // sched_get_priority_max() returns -1 on failure, and such a policy is passed over.
        if (param.sched_priority >= 0 &&
            pthread_setschedparam(pthread_self(), policy, &param) == 0) {
            return true;
        }
    }
    // Without real-time rights, at least ask for the best nice value of this thread.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // Linux applies this to the single thread when given a thread id.
    return setpriority(PRIO_PROCESS, tid, -20) == 0;
}

void setCurrentThreadName(const char* name) {
    char shortName[16] = {};
    // The last byte of the zeroed buffer is never written, so a cut name stays terminated;
    // pthread_setname_np() would refuse a longer one.
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace parla::platform
