#include "job.h"

#include "log.h"

namespace tlvr {
namespace {

void ProcessJob(std::uintptr_t /*startParameter*/) { LogLine(u"Processing thread started."); }

}  // namespace

DWORD WINAPI ProcessingThreadProc(void* startParameter) {
    try {
        ProcessJob(reinterpret_cast<std::uintptr_t>(startParameter));
    } catch (...) {
        // Out of memory in the middle of a job: the job is lost, the agent goes on.
    }
    return 0;
}

}  // namespace tlvr
